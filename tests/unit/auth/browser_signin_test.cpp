// The browser sign-in's failure paths and what its wait writes for each
// request; the wait itself is exercised against the real listener in the
// integration tier.
#include "auth/browser_signin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "fakes/fakes.hpp"
#include "support/backend_variable.hpp"
#include "support/codec.hpp"
#include "support/crypto.hpp"
#include "support/url.hpp"
#include "unit/backend_bases.hpp"

namespace solvane {
namespace {

using Lines = std::vector<std::string>;

class BrowserSigninFailures : public ::testing::Test {
 protected:
  ~BrowserSigninFailures() override { app->stop_runtime(); }
  fakes::FakeServices services;
  fakes::LogCapture log;
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
};

TEST_F(BrowserSigninFailures, ABindFailureStopsBeforeTheBrowser) {
  services.loopback->failures.fail_next("bind", "Address already in use");
  auto r = run_browser_signin(app, "https://b.test", "d", "windows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not start sign-in: Address already in use");
  EXPECT_TRUE(app->opener_.opened().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BrowserSigninFailures, AnOpenerFailureClosesTheListener) {
  app->opener_.failures.fail_next("open_url", "no handler for https");
  auto r = run_browser_signin(app, "https://b.test", "d", "windows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not open browser: no handler for https");
  EXPECT_EQ(services.loopback->bound_addresses(), Lines{"127.0.0.1:0"});
  EXPECT_EQ(services.loopback->open_listeners(), 0);
  EXPECT_EQ(log.lines(), (Lines{"[solvane-auth] loopback listening on http://127.0.0.1:40000/cb",
                                "[solvane-auth] opening browser for consent"}));
}

TEST_F(BrowserSigninFailures, AReceiveFailureEndsTheSignInWithTheListenersText) {
  services.loopback->failures.fail_next("next_request", "accept failed: Too many open files");
  auto r = run_browser_signin(app, "https://b.test", "d", "windows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sign-in failed: accept failed: Too many open files");
  EXPECT_EQ(services.loopback->open_listeners(), 0);
}

// The browser is given only an authorize URL on a base that can carry the
// backend's paths; anything else ends the sign-in at once, before the
// listener, the browser and any wait, instead of sending the challenge to a
// host the base did not name or leaving a blank tab and a wait for a
// callback that cannot come.
class AuthorizeUrlCheck : public BrowserSigninFailures {};

TEST_F(AuthorizeUrlCheck, OnlyAUsableBaseReachesTheBrowserAsTheParserWritesIt) {
  struct Case {
    std::string base, refusal;
  };
  std::vector<Case> cases;
  for (const auto& c : testing::BACKEND_BASES) cases.push_back({c.base, c.refusal});
  // A base the parser would write otherwise is read otherwise elsewhere.
  cases.push_back({"HTTPS://B.test:443", R"(backend address is not written in its standard form: )"
                                         R"("HTTPS://B.test:443" (base from MORVEK_SOLVANE_BACKEND); )"
                                         R"(write it as https://b.test)"});
  // Bases the parser cannot read at all, named without any query.
  cases.push_back(
      {"http://[::1", parse_url("http://[::1").error() + R"(: "http://[::1" (base from MORVEK_SOLVANE_BACKEND))"});
  cases.push_back({"ftp://host", R"(scheme "ftp" is neither http nor https: "ftp://host" )"
                                 R"((base from MORVEK_SOLVANE_BACKEND))"});
  // A wait, were one to begin, ends at once with this text.
  const std::string waited = "waited for the callback";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.base);
    testing::BackendVariable v(c.base);
    // The fake listener takes ports from 40000 on, one per bind.
    const auto bound_before = services.loopback->bound_addresses().size();
    const std::string port = std::to_string(40000 + bound_before);
    const std::string listening = "[solvane-auth] loopback listening on http://127.0.0.1:" + port + "/cb";
    log.clear();
    const auto opened_before = app->opener_.opened().size();
    if (c.refusal.empty()) {
      services.loopback->push("/cb?code=c");
      auto r = run_browser_signin(app, c.base, "d", "windows");
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(app->opener_.opened().size(), opened_before + 1);
      const std::string opened = app->opener_.opened().back();
      EXPECT_EQ(opened, c.base + "/quarro/client/authorize?challenge=" + base64url_encode(sha256(r->first)) +
                            "&redirect=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fcb&device=d&platform=windows");
      // The browser reads it as the program does.
      EXPECT_EQ(parse_http_url(opened).value_or(Url{}).href, opened);
      EXPECT_EQ(log.lines(),
                (Lines{listening, "[solvane-auth] opening browser for consent", "[solvane-auth] loopback request: /cb",
                       "[solvane-auth] received authorization code", "[solvane-auth] browser round-trip complete"}));
      continue;
    }
    services.loopback->failures.fail_next("next_request", waited);
    auto r = run_browser_signin(app, c.base, "d", "windows");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not start sign-in: " + c.refusal);
    EXPECT_EQ(r.error().find_first_of("?&#"), std::string::npos);
    EXPECT_EQ(r.error().find("challenge"), std::string::npos);
    EXPECT_EQ(app->opener_.opened().size(), opened_before);
    // Nothing was bound, so no listener waited, and no line says otherwise.
    EXPECT_EQ(services.loopback->bound_addresses().size(), bound_before);
    EXPECT_EQ(services.loopback->open_listeners(), 0);
    EXPECT_EQ(services.loopback->failures.take("next_request"), waited);
    EXPECT_EQ(log.lines(), Lines{});
  }
}

// Any local process can reach the listener: the lines it causes must stay
// printable and few whatever it sends.
class LoopbackRequestLog : public BrowserSigninFailures {};

TEST_F(LoopbackRequestLog, RequestPathsAreLoggedPrintableAndCutToAFixedLength) {
  struct Case {
    const char* name;
    std::string path, logged;
  };
  const std::string a196(196, 'a');
  std::string escaped_escs;  // as many as fit after the leading "/"
  for (int i = 0; i < 66; ++i) escaped_escs += "%1B";
  const Case cases[] = {
      {"plain path as today", "/favicon.ico", "/favicon.ico"},
      {"percent and blank are printable", "/100%25 sure", "/100%25 sure"},
      {"escape sequences", "/\x1b[2J\x1b]0;t\x07x", "/%1B[2J%1B]0;t%07x"},
      {"NUL", std::string("/a\0b", 4), "/a%00b"},
      {"DEL, tab and line breaks", "/\x7f\t\r\n", "/%7F%09%0D%0A"},
      {"UTF-8", "/caf\xC3\xA9", "/caf%C3%A9"},
      {"exactly 200 bytes", "/" + std::string(199, 'p'), "/" + std::string(199, 'p')},
      {"201 bytes", "/" + std::string(200, 'p'), "/" + std::string(199, 'p') + " (cut)"},
      {"escape ending at byte 200", "/" + a196 + "\x1b", "/" + a196 + "%1B"},
      {"escape ending at byte 200, more after", "/" + a196 + "\x1b" + "b", "/" + a196 + "%1B (cut)"},
      {"escape that would straddle the cut", "/" + a196 + "aa\x1b", "/" + a196 + "aa (cut)"},
      {"64 KiB of ESC", "/" + std::string(64 * 1024 - 1, '\x1b'), "/" + escaped_escs + " (cut)"},
  };
  auto signin = prepare_loopback_signin("https://b.test", "d", "windows");
  ASSERT_TRUE(signin);
  for (const Case& c : cases) services.loopback->push(c.path + "?code=\x1b");
  services.loopback->push("/cb?code=ok");
  log.clear();
  ASSERT_EQ(await_loopback_code(std::move(*signin)), "ok");

  const Lines lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i], "[solvane-auth] loopback request: " + cases[i].logged);
  }
  EXPECT_EQ(lines.back(), "[solvane-auth] received authorization code");
}

TEST_F(LoopbackRequestLog, OneSignInLogsAtMostAHundredRequestsAndStillTakesTheCode) {
  auto first = prepare_loopback_signin("https://b.test", "d", "windows");
  ASSERT_TRUE(first);
  for (int i = 0; i < 150; ++i) services.loopback->push("/flood/" + std::to_string(i));
  services.loopback->push("/cb?code=after-the-flood");
  log.clear();
  ASSERT_EQ(await_loopback_code(std::move(*first)), "after-the-flood");

  Lines expected;
  for (int i = 0; i < 100; ++i) expected.push_back("[solvane-auth] loopback request: /flood/" + std::to_string(i));
  expected.push_back("[solvane-auth] further loopback requests are not logged");
  expected.push_back("[solvane-auth] received authorization code");
  EXPECT_EQ(log.lines(), expected);
  const auto answers = services.loopback->answers();
  ASSERT_EQ(answers.size(), 151u);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.status == 404; }), 150);
  EXPECT_EQ(answers.back().status, 200);

  // The count belongs to one sign-in: the next one logs from the start.
  auto second = prepare_loopback_signin("https://b.test", "d", "windows");
  ASSERT_TRUE(second);
  services.loopback->push("/again");
  services.loopback->push("/cb?code=two");
  log.clear();
  ASSERT_EQ(await_loopback_code(std::move(*second)), "two");
  EXPECT_EQ(log.lines(), (Lines{"[solvane-auth] loopback request: /again", "[solvane-auth] loopback request: /cb",
                                "[solvane-auth] received authorization code"}));
}

}  // namespace
}  // namespace solvane
