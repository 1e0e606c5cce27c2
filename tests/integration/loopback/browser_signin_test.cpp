// The browser sign-in's wait for the callback, against the real loopback
// listener with real HTTP requests and an injected clock.
#include "auth/browser_signin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "fakes/fakes.hpp"
#include "loopback_client.hpp"
#include "platform/linux/services.hpp"
#include "support/codec.hpp"
#include "support/crypto.hpp"

namespace solvane {
namespace {

using namespace std::chrono_literals;

// A request head as a browser sends it.
std::string head(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// Everything after the first blank line. A reply with no end of head, including an empty one,
// gives an empty body, so a lost answer compares equal to "".
std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// Each test runs with the services the sign-in reads: a real loopback factory, a clock read from
// the shared fake clock, and a fixed host name. The destructor installs empty services so that
// nothing carries into the next test.
class BrowserSignin : public ::testing::Test {
 protected:
  BrowserSignin() {
    shell::Services s;
    s.loopback = platform::make_loopback_factory();
    // The lambda copies the shared_ptr, so the installed clock is the same FakeClock that the
    // tests advance. The member initialiser has already run when the constructor body runs.
    s.now = [c = clock] { return c->now(); };
    s.host_name = [] { return std::optional<std::string>("testhost"); };
    shell::install_services(std::move(s));
  }
  ~BrowserSignin() override { shell::install_services(shell::Services{}); }

  // Prepares a sign-in and starts waiting for its callback.
  void start() {
    // The port is read before the prepared sign-in is moved into the waiting task. From then on
    // the listener belongs to that task.
    auto prepared = prepare_loopback_signin("https://b.test", "dev", "windows");
    ASSERT_TRUE(prepared) << prepared.error();
    port = prepared->listener->port();
    // The wait runs on its own thread so that the test can send requests to the port while
    // await_loopback_code blocks.
    result = std::async(std::launch::async,
                        [s = std::move(*prepared)]() mutable { return await_loopback_code(std::move(s)); });
  }
  shell::Expected<std::string> finish() {
    // If nothing has finished after 10 s of real time, the fake clock jumps by the whole timeout.
    // The wait then ends with its timeout error, and result.get() returns instead of blocking
    // forever.
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the sign-in is still waiting for its callback";
      clock->advance(SIGNIN_TIMEOUT);  // ends the wait rather than the whole run
    }
    return result.get();
  }
  // A zero wait only polls. It is true while await_loopback_code has not yet returned.
  bool still_waiting() { return result.wait_for(0s) == std::future_status::timeout; }

  // Shared, so that the lambda installed in the constructor keeps the clock alive and sees every
  // advance.
  std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>();
  fakes::LogCapture log;
  std::uint16_t port = 0;
  std::future<shell::Expected<std::string>> result;
};

TEST_F(BrowserSignin, AuthorizeUrlCarriesTheS256ChallengeAndTheEncodedRedirect) {
  // Repeated trailing slashes on the base collapse into one path separator. The device name is
  // percent-encoded as UTF-8, so U+00B7 becomes %C2%B7 and each space becomes %20.
  auto prepared = prepare_loopback_signin("https://b.test///", "MORVEK Solvane \u00B7 host one", "windows");
  ASSERT_TRUE(prepared) << prepared.error();
  const auto& s = *prepared;
  auto bound = std::to_string(s.listener->port());
  // 43 characters from the base64url alphabet, with no padding.
  EXPECT_TRUE(std::regex_match(s.verifier, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(s.authorize_url, "https://b.test/quarro/client/authorize?challenge=" +
                                 base64url_encode(sha256(s.verifier)) + "&redirect=http%3A%2F%2F127.0.0.1%3A" + bound +
                                 "%2Fcb&device=MORVEK%20Solvane%20%C2%B7%20host%20one&platform=windows");
  // Preparing writes exactly one log line, and it names the bound port.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[solvane-auth] loopback listening on http://127.0.0.1:" + bound + "/cb"});

  // A second sign-in, prepared while the first listener is still open, must draw a new verifier
  // and bind a different port.
  auto other = prepare_loopback_signin("https://b.test", "d", "p");
  ASSERT_TRUE(other);
  EXPECT_NE(other->verifier, s.verifier);
  EXPECT_NE(other->listener->port(), s.listener->port());
}

TEST_F(BrowserSignin, RequestsThatAreNotTheCallbackAreAnswered404AndTheWaitGoesOn) {
  start();
  // Each target misses a usable callback in one way: the path's case, a trailing slash, the key's
  // case, a missing or empty code, or a different path. Each one must get a 404 with an empty body
  // while the wait goes on.
  for (const char* target : {"/cb", "/cb/?code=x", "/CB?code=x", "/cb?CODE=x", "/favicon.ico", "/cb?state=s",
                             "/cb?code=", "/cb?code=&code=", "/cb?code=%FF&code=good", "/cb?xcode=1"}) {
    SCOPED_TRACE(target);
    auto response = test_http::get(port, target);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 404 ")) << response;
    EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos) << response;
    EXPECT_EQ(body_of(response), "");
    EXPECT_TRUE(still_waiting());
  }
  // The callback still ends the wait after ten refused requests.
  test_http::get(port, "/cb?code=done");
  ASSERT_EQ(finish(), "done");
}

TEST_F(BrowserSignin, TheFirstUsableCodePieceIsDecodedLenientlyAndAnsweredWithTheSignedInPage) {
  struct Case {
    std::string request, code;
  };
  // A 10 KiB header field and a 20 KiB code, both below the head cap, must be read in full.
  const std::string cookie = "Cookie: " + std::string(10 * 1024, 'c') + "\r\n";
  const std::string long_code(20 * 1024, 'L');
  // Expected codes: the first non-empty code wins. Valid escapes are decoded, while "%zz", a
  // trailing "%4" and "+" stay as they are, and a "?" inside the value is kept. HEAD, POST and an
  // HTTP/1.0 head ended by bare line feeds are all accepted.
  for (const Case& c : {Case{head("/cb?code=abc"), "abc"}, Case{head("/cb?state=s&code=abc"), "abc"},
                        Case{head("/cb?code=&code=second"), "second"}, Case{head("/cb?code=one&code=two"), "one"},
                        Case{head("/cb?code=a%2fb%2F+c%zz%4"), "a/b/+c%zz%4"}, Case{head("/cb?code=%C2%B7&"), "\u00B7"},
                        Case{head("/cb?&&code=x&"), "x"}, Case{head("/cb?code=a?b"), "a?b"},
                        Case{head("/cb?code=ok", cookie), "ok"}, Case{head("/cb?code=" + long_code), long_code},
                        Case{"HEAD /cb?code=h HTTP/1.1\r\n\r\n", "h"}, Case{"GET /cb?code=old HTTP/1.0\n\n", "old"},
                        Case{"POST /cb?code=p HTTP/2.0\r\nContent-Length: 0\r\n\r\n", "p"}}) {
    SCOPED_TRACE(c.request.substr(0, 40));
    // Each case needs a new sign-in, because the port closes once a code has been taken.
    start();
    auto response = test_http::send_request(port, c.request);
    ASSERT_EQ(finish(), c.code);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_NE(response.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    // 243 is the byte size of SIGNED_IN_PAGE, checked after the loop. A HEAD answer keeps that
    // length but sends no body.
    EXPECT_NE(response.find("Content-Length: 243\r\n"), std::string::npos);
    EXPECT_EQ(body_of(response), c.request.starts_with("HEAD ") ? "" : SIGNED_IN_PAGE);
    // connect_to gives -1 when the connection is refused.
    EXPECT_EQ(test_http::connect_to(port), -1) << "the port closes once the code is taken";
  }
  EXPECT_EQ(SIGNED_IN_PAGE.size(), 243u);
}

TEST_F(BrowserSignin, AHeadOverTheCapIsAnsweredAtOnceAndGivesNoCode) {
  struct Case {
    std::string request;
    std::string status;
  };
  // 70 KiB in the request target gives 414, and 70 KiB in a header field gives 431. Neither
  // request yields a code.
  const std::string over_cap(70 * 1024, 'x');
  for (const Case& c : {Case{"GET /cb?code=" + over_cap, "HTTP/1.1 414 "},
                        Case{"GET /cb?code=taken HTTP/1.1\r\nCookie: " + over_cap, "HTTP/1.1 431 "}}) {
    SCOPED_TRACE(c.status);
    start();
    // Cleared so that the expected lines are only this case's own lines.
    log.clear();
    // The head never ends: only the cap can close the connection before the
    // client's 5 s receive limit.
    auto response = test_http::send_request(port, c.request);
    EXPECT_TRUE(response.starts_with(c.status)) << response.substr(0, 80);
    // The pause gives a wrongly ended wait time to show up before still_waiting is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(still_waiting());
    test_http::get(port, "/cb?code=next");
    ASSERT_EQ(finish(), "next");
    // The oversized request is logged by its path alone and gives no "received" line.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[solvane-auth] loopback request: /cb", "[solvane-auth] loopback request: /cb",
                                        "[solvane-auth] received authorization code"}));
  }
}

TEST_F(BrowserSignin, HundredsOfIdleConnectionsDoNotKeepTheCallbackOut) {
  // 300 connections hold both of their ends in this process, which needs about 600 descriptors.
  test_http::raise_descriptor_limit(2048);
  start();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = test_http::connect_to(port);
    ASSERT_GE(fd, 0);
    // Every tenth connection sends the start of a request line that never finishes.
    if (i % 10 == 0) ::send(fd, "GET /cb?code=trickle", 20, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  auto response =
      test_http::send_request(port, head("/cb?code=a?b", "Cookie: " + std::string(10 * 1024, 'c') + "\r\n"));
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_EQ(finish(), "a?b");
  // The idle sockets close only after the code has arrived, so they stay open for the whole wait.
  for (int fd : idle) ::close(fd);
}

TEST_F(BrowserSignin, LogLinesShowThePathButNeverTheQuery) {
  start();
  test_http::get(port, "/favicon.ico?v=secret-one");
  // Bytes that would retitle or clear the terminal that shows the log.
  test_http::get(port, "/\x1b]0;owned\x07\x1b[2J?v=secret-three");
  test_http::get(port, "/cb?code=secret-two");
  ASSERT_TRUE(finish());
  auto lines = log.lines();
  // The first line, which is the listening line, is skipped. Control bytes in a path are logged as
  // percent escapes, so ESC becomes %1B and BEL becomes %07.
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 1, lines.end()),
      (std::vector<std::string>{"[solvane-auth] loopback request: /favicon.ico",
                                "[solvane-auth] loopback request: /%1B]0;owned%07%1B[2J",
                                "[solvane-auth] loopback request: /cb", "[solvane-auth] received authorization code"}));
}

// Fake time reaches 299 s with a silent connection and a non-callback request along the way, and
// the wait holds. One more second ends it with the timeout error and closes the port.
TEST_F(BrowserSignin, TheDeadlineCountsFromTheStartAndOtherRequestsDoNotExtendIt) {
  start();
  // An answer proves the wait, and so its deadline, has started.
  EXPECT_TRUE(test_http::get(port, "/").starts_with("HTTP/1.1 404 "));
  int silent = test_http::connect_to(port);  // connects and never sends
  clock->advance(299s);
  EXPECT_TRUE(test_http::get(port, "/cb?nothing").starts_with("HTTP/1.1 404 "));
  // Real time for the waiting thread to see the 299 s advance before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(still_waiting());
  clock->advance(1s);  // exactly 300 s after the start
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sign-in timed out");
  EXPECT_EQ(test_http::connect_to(port), -1);
  ::close(silent);
}

// One connected socket that never sends anything must not delay the callback sent after it.
TEST_F(BrowserSignin, ASilentClientDoesNotKeepTheCallbackOut) {
  start();
  int silent = test_http::connect_to(port);
  auto response = test_http::get(port, "/cb?code=ok");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(finish(), "ok");
  ::close(silent);
}

// run_browser_signin hands the authorize URL to the app's opener. The test polls up to 500 times
// at 10 ms for that URL, takes the challenge and the port from it, and then sends the callback.
TEST_F(BrowserSignin, FullRoundTripThroughTheOpenerReturnsVerifierAndCode) {
  auto app = std::make_shared<fakes::FakeApp>();
  auto run =
      std::async(std::launch::async, [&] { return run_browser_signin(app, "https://b.test/", "dev", "windows"); });
  std::string url;
  for (int i = 0; i < 500 && url.empty(); ++i) {
    if (auto opened = app->opener_.opened(); !opened.empty()) url = opened.front();
    std::this_thread::sleep_for(10ms);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("challenge=([^&]+)&redirect=http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)")))
      << url;
  test_http::get(static_cast<std::uint16_t>(std::stoi(m[2])), "/cb?code=the-code");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, "the-code");
  // first is the verifier: its SHA-256 in base64url must match the challenge that the opened URL
  // carried.
  EXPECT_EQ(base64url_encode(sha256(r->first)), m[1].str());
  EXPECT_TRUE(log.contains("[solvane-auth] opening browser for consent"));
  EXPECT_TRUE(log.contains("[solvane-auth] browser round-trip complete"));
}

}  // namespace
}  // namespace solvane
