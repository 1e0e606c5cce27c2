#include "commands/gates.hpp"

#include "command_fixture.hpp"

namespace solvane {
namespace {

using test_commands::CommandTest;

const std::string kNotLocal = "solvane command is only available to the local shell surface";
const std::string kRejected = "solvane command rejected for this origin";
const std::string kNoHost = "window origin has no host";

std::string text_of(const shell::Status& s) { return s ? "ok" : s.error(); }

class Gates : public CommandTest {};

TEST_F(Gates, LocalSurfaceIsTheLocalSchemeAndNothingElse) {
  struct Case {
    const char* url;
    std::string expected;
  };
  const Case cases[] = {
      {"solvane://localhost/index.html", "ok"},
      {"solvane://localhost/index.html#error=registration%20rejected", "ok"},
      {"SOLVANE://localhost/index.html", "ok"},
      {"solvanex://anything/", "ok"},  // a prefix test on the scheme
      {"solvan://localhost/index.html", kNotLocal},
      {"https://solvane.morvek.test/framework", kNotLocal},
      {"http://127.0.0.1:5000/framework", kNotLocal},
      {"http://localhost/solvane://", kNotLocal},
      {"about:blank", kNotLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    window->set_url(c.url);
    EXPECT_EQ(text_of(require_local_surface(*window)), c.expected);
  }
}

TEST_F(Gates, BackendOriginIsComparedByteForByteWithTheBaseUrl) {
  struct Case {
    const char* base;
    const char* url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://solvane.morvek.test", "https://solvane.morvek.test/framework", "ok"},
      {"https://solvane.morvek.test", "https://SOLVANE.Morvek.test:443/quarro/standalone?focus=decisions", "ok"},
      {"https://solvane.morvek.test///", "https://solvane.morvek.test/", "ok"},
      {"https://solvane.morvek.test", "https://user:pw@solvane.morvek.test/x", "ok"},
      {"https://solvane.morvek.test", "http://solvane.morvek.test/framework", kRejected},
      {"https://solvane.morvek.test", "https://solvane.morvek.test:8443/framework", kRejected},
      {"https://solvane.morvek.test", "solvane://localhost/index.html", kRejected},
      {"https://Solvane.morvek.test", "https://solvane.morvek.test/framework", kRejected},
      {"https://solvane.morvek.test:443", "https://solvane.morvek.test/framework", kRejected},
      {"https://solvane.morvek.test/app/", "https://solvane.morvek.test/app/framework", kRejected},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/framework", "ok"},
      {"http://localhost:5000", "http://127.0.0.1:5000/framework", kRejected},
      {"http://127.0.0.1:5000", "http://127.0.0.1/framework", kRejected},
      {"http://[::1]:5000", "http://[::1]:5000/framework", "ok"},
      {"https://solvane.morvek.test", "about:blank", kNoHost},
      {"https://solvane.morvek.test", "data:text/html,hi", kNoHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " <- " + c.url);
    set_backend(c.base);
    window->set_url(c.url);
    EXPECT_EQ(text_of(require_backend_origin(*window)), c.expected);
  }
}

TEST_F(Gates, AnUnreadableWindowUrlIsReportedByBothGates) {
  window->failures.fail_always("url", "web view is gone");
  EXPECT_EQ(text_of(require_local_surface(*window)), "could not inspect window url: web view is gone");
  EXPECT_EQ(text_of(require_backend_origin(*window)), "could not inspect window url: web view is gone");
}

}  // namespace
}  // namespace solvane
