#include "support/backend_variable.hpp"

#include <gtest/gtest.h>

#include "unit/backend_bases.hpp"

namespace solvane {
namespace {

using testing::BACKEND_BASES;
using testing::BackendVariable;

TEST(BackendBase, OnlyAnHttpUrlWithAHostAndNeitherQueryNorFragmentCarriesPaths) {
  for (const auto& c : BACKEND_BASES) {
    SCOPED_TRACE(c.variable);
    BackendVariable v(c.variable);
    auto checked = check_backend_base(c.base);
    auto url = backend_url(c.base, "/framework");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, c.base + "/framework");
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.refusal);
    }
  }
}

// The text may reach a terminal and the sign-in page: it names where the
// base came from, never its query, and shows control bytes escaped.
TEST(BackendBase, TheRefusalNamesTheSourceAndShowsTheBaseSafely) {
  const struct {
    std::optional<std::string> variable;
    std::string base, refusal;
  } cases[] = {
      {std::nullopt, "http://h.test/a?challenge=c#f",
       R"(backend address carries a query: "http://h.test/a" (base from the built-in origin))"},
      {"x", "http://h.test/a#f?b",
       R"(backend address carries a fragment: "http://h.test/a" (base from )"
       R"(MORVEK_SOLVANE_BACKEND))"},
      {"x", "\x1b]0;title\x07http:",
       R"(relative URL without a base: "%1B]0;title%07http:" (base from )"
       R"(MORVEK_SOLVANE_BACKEND))"},
      {"x", "", R"(relative URL without a base: "" (base from MORVEK_SOLVANE_BACKEND))"},
      {"x", "ftp://h.test",
       R"(scheme "ftp" is neither http nor https: "ftp://h.test" (base from )"
       R"(MORVEK_SOLVANE_BACKEND))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    BackendVariable v(c.variable);
    auto checked = check_backend_base(c.base);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.refusal);
  }
}

}  // namespace
}  // namespace solvane
