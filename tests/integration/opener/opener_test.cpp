// The URL opener hands URLs to the desktop's default handler: here a fake
// browser made the default for http and https.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/desktop.hpp"
#include "support/desktop_session.hpp"

namespace solvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installed once for the process: GIO reads the application list when it
// is first asked and then follows changes only through file monitors.
class FakeBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Where GIO looks, which it decides once per process.
    fs::path data = g_get_user_data_dir();
    fs::path config = g_get_user_config_dir();
    record_ = fs::path(::getenv("HOME")) / "opened-url.txt";
    auto browser = fs::path(::getenv("HOME")) / "fake-browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record_.string() << ".tmp' && mv '"
                           << record_.string() << ".tmp' '" << record_.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    fs::create_directories(data / "applications");
    std::ofstream(data / "applications" / "fakebrowser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(config);
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=fakebrowser.desktop\n"
                                               "x-scheme-handler/https=fakebrowser.desktop\n";
  }
  static std::string opened() {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static inline fs::path record_;
};

TEST_F(FakeBrowser, OpensHttpAndHttpsUrlsUnchanged) {
  auto opener = make_gio_url_opener();
  for (std::string url : {"https://solvane.morvek.test/quarro/client/authorize?challenge=a-b_c&redirect=http%3A%2F%2F"
                          "127.0.0.1%3A4711%2Fcb&device=MORVEK%20Solvane%20%C2%B7%20box&platform=windows",
                          "http://127.0.0.1:5000/quarro/standalone?focus=decisions"}) {
    SCOPED_TRACE(url);
    fs::remove(record_);
    auto opened_ok = opener->open_url(url);
    ASSERT_TRUE(opened_ok.has_value()) << opened_ok.error();
    ASSERT_TRUE(testing::pump_until([] { return fs::exists(record_); }, 5s));
    EXPECT_EQ(opened(), url);
  }
}

TEST_F(FakeBrowser, FailsWithATextWhenNothingCanOpenIt) {
  auto opener = make_gio_url_opener();
  auto unhandled = opener->open_url("solvane-unhandled-scheme:whatever");
  ASSERT_FALSE(unhandled.has_value());
  EXPECT_FALSE(unhandled.error().empty());

  for (const char* not_url : {"", "just words", "/etc/passwd"}) {
    SCOPED_TRACE(not_url);
    auto r = opener->open_url(not_url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "not an absolute URL");
  }
}

}  // namespace
}  // namespace solvane::platform
