#include "main/backend.hpp"

#include <gtest/gtest.h>

#include "main_fixture.hpp"

namespace solvane {
namespace {

using testing::BackendVariable;
using testing::MainTest;

struct BaseUrlCase {
  const char* name;
  std::optional<std::string> variable;
  std::string expected;
};

// Only trailing '/' characters are stripped, so a lone slash or only slashes leave an empty
// string, and an empty variable stays empty instead of becoming the default. Going by the case
// names, invalid UTF-8 falls back to the default.
TEST(BackendBaseUrl, ReadsTheVariableAndStripsOnlyTrailingSlashes) {
  const std::string fallback(DEFAULT_BACKEND_ORIGIN);
  const BaseUrlCase cases[] = {
      {"unset", std::nullopt, fallback},
      {"dev origin", "http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"three trailing slashes", "http://127.0.0.1:5000///", "http://127.0.0.1:5000"},
      {"single slash", "/", ""},
      {"only slashes", "////", ""},
      {"empty is not the default", "", ""},
      {"blank before the slash stays", "http://127.0.0.1:5000 /", "http://127.0.0.1:5000 "},
      {"inner path kept", "http://127.0.0.1:5000/api/", "http://127.0.0.1:5000/api"},
      {"backslash kept", "http://127.0.0.1:5000\\", "http://127.0.0.1:5000\\"},
      {"valid non-ascii", "http://bücher.test/", "http://bücher.test"},
      {"invalid byte", "http://h\xFF.test", fallback},
      {"truncated sequence", "http://h\xC3", fallback},
      {"overlong slash", "http://h\xC0\xAF", fallback},
      {"encoded surrogate", "http://h\xED\xA0\x80", fallback},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's value is set and then undone before the next one.
    BackendVariable v(c.variable);
    EXPECT_EQ(backend_base_url(), c.expected) << c.name;
  }
}

TEST(BackendBaseUrl, DefaultOriginHasTheServingForm) {
  // The origin gate compares page origins with this text byte for byte.
  EXPECT_TRUE(DEFAULT_BACKEND_ORIGIN.starts_with("https://"));
  EXPECT_FALSE(DEFAULT_BACKEND_ORIGIN.ends_with("/"));
  EXPECT_EQ(DEFAULT_BACKEND_ORIGIN.find('/', 8), std::string_view::npos);
  EXPECT_EQ(DEFAULT_BACKEND_ORIGIN.find(':', 8), std::string_view::npos);
}

class NavigateMain : public MainTest {};

struct NavigateCase {
  const char* name;
  std::string target;
  std::string expected_url;  // empty when an error is expected
  std::string error_prefix;
};

TEST_F(NavigateMain, SendsWebAndAssetTargetsToTheWindow) {
  const NavigateCase cases[] = {
      {"web url", "https://solvane.morvek.test/quarro/standalone?focus=decisions",
       "https://solvane.morvek.test/quarro/standalone?focus=decisions", ""},
      {"dev origin", "http://127.0.0.1:5000/framework", "http://127.0.0.1:5000/framework", ""},
      {"asset", "index.html", "solvane://localhost/index.html", ""},
      {"leading slashes", "///index.html", "solvane://localhost/index.html", ""},
      {"fragment kept", "index.html#error=access%20denied", "solvane://localhost/index.html#error=access%20denied", ""},
      {"empty target", "", "solvane://localhost/", ""},
      {"capital scheme is an asset path", "HTTPS://example.test/x", "solvane://localhost/HTTPS://example.test/x", ""},
      {"scheme without host", "http://", "", "bad url: "},
  };
  for (const auto& c : cases) {
    auto w = add_main();
    // Calls are cleared so only this case's navigate is compared.
    w->clear_calls();
    auto r = navigate_main(app, c.target);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(w->calls(), std::vector<std::string>{"navigate " + c.expected_url}) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
      // The error must be longer than the prefix, proving the URL parser's own description follows
      // "bad url: ".
      EXPECT_GT(r.error().size(), c.error_prefix.size()) << c.name << ": the parser's description is missing";
      EXPECT_TRUE(w->calls().empty()) << c.name;
    }
  }
}

TEST_F(NavigateMain, ReportsAMissingWindowBeforeLookingAtTheTarget) {
  for (std::string target : {"index.html", "http://", "https://example.test/"}) {
    auto r = navigate_main(app, target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "main window missing");
  }
}

// A window with another label does not count as main: the call fails and that window receives
// nothing.
TEST_F(NavigateMain, OnlyTheWindowLabelledMainIsNavigated) {
  auto other = app->add_window("other");
  auto r = navigate_main(app, "index.html");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(other->calls().empty());
}

TEST_F(NavigateMain, ReportsTheShellsRefusal) {
  auto w = add_main();
  w->set_url("solvane://localhost/index.html");
  w->failures.fail_next("navigate", "webview is gone");
  auto r = navigate_main(app, "https://example.test/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "navigate failed: webview is gone");
  // The window keeps its previous URL, and the failure is only returned, never logged.
  EXPECT_EQ(*w->url(), "solvane://localhost/index.html");
  EXPECT_TRUE(log.lines().empty());
}

// The window goes only to a host that the base names: a base that cannot
// carry the path (an empty one included) fails the navigation.
TEST_F(NavigateMain, OpenStandaloneFollowsOnlyABaseThatCanCarryThePath) {
  struct Case {
    std::optional<std::string> variable;
    std::string expected, refusal;
  };
  // Local cases and the shared table of bases are checked together. A refusal comes back with the
  // "bad url: " prefix in front of the parser's message.
  std::vector<Case> cases = {
      {"http://127.0.0.1:5000//", "http://127.0.0.1:5000/quarro/standalone?focus=decisions", ""},
      {std::nullopt, std::string(DEFAULT_BACKEND_ORIGIN) + "/quarro/standalone?focus=decisions", ""},
      {"", "", R"(relative URL without a base: "" (base from MORVEK_SOLVANE_BACKEND))"},
  };
  for (const auto& c : testing::BACKEND_BASES)
    cases.push_back({c.variable, c.base + "/quarro/standalone?focus=decisions", c.refusal});
  // One window serves every case; its calls are cleared before each one.
  auto w = add_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("unset"));
    BackendVariable v(c.variable);
    w->clear_calls();
    auto r = open_standalone(app);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(w->calls(), std::vector<std::string>{"navigate " + c.expected});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "bad url: " + c.refusal);
      EXPECT_TRUE(w->calls().empty());
    }
  }
}

TEST_F(NavigateMain, OpenStandalonePassesNavigationErrorsOn) {
  // No main window was added, so navigate_main's error passes through unchanged.
  auto r = open_standalone(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "main window missing");
}

}  // namespace
}  // namespace solvane
