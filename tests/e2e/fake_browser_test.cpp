// The session's fake default browser, checked on its own: handed an authorize
// URL through the desktop's default-handler lookup, it approves the consent
// page and brings a code back to a loopback listener, the way the story
// relies on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "harness.hpp"
#include "support/codec.hpp"
#include "support/crypto.hpp"

namespace solvane::e2e {
namespace {

// Port 0 lets the backend choose its port, so the real one is read back from its log once the
// listening line appears.
TEST(FakeBrowser, ApprovesTheConsentPageAndReturnsToTheLoopbackListener) {
  install_fake_browser();
  Child backend({SOLVANE_DEV_BACKEND_EXE, "--port", "0"}, work_dir() / "fake-browser-backend.log");
  std::optional<std::uint16_t> backend_port;
  ASSERT_TRUE(eventually([&] { return (backend_port = listening_port(backend.output())).has_value(); }, 10s));

  httplib::Server listener;
  std::promise<std::string> code_promise;
  listener.Get("/cb", [&](const httplib::Request& req, httplib::Response& res) {
    // A second request to /cb would make set_value throw, as a promise takes a single value.
    code_promise.set_value(req.get_param_value("code"));
    res.set_content("<p>signed in</p>", "text/html");
  });
  int listener_port = listener.bind_to_any_port("127.0.0.1");
  ASSERT_GT(listener_port, 0);
  std::thread serving([&] { listener.listen_after_bind(); });

  // The challenge is the base64url of the verifier's SHA-256 digest; the same verifier goes with
  // the code in the register request below.
  std::string verifier = base64url_encode(std::string_view("an end-to-end verifier of 32 byt"));
  std::string redirect = "http://127.0.0.1:" + std::to_string(listener_port) + "/cb";
  std::string origin = "http://127.0.0.1:" + std::to_string(*backend_port);
  std::string url = origin + "/quarro/client/authorize?challenge=" + base64url_encode(sha256(verifier)) +
                    "&redirect=" + percent_encode(redirect) + "&device=" + percent_encode("MORVEK Solvane · e2e") +
                    "&platform=windows";
  Output opened = run({"gio", "open", url});
  EXPECT_EQ(opened.code, 0);

  auto code_future = code_promise.get_future();
  bool arrived = code_future.wait_for(20s) == std::future_status::ready;
  // The listener is stopped and its thread joined before any assertion can return early, so the
  // thread never outlives the captured promise and server.
  listener.stop();
  serving.join();
  ASSERT_TRUE(arrived) << "no callback; browser log:\n" << read_file(work_dir() / "browser.log");
  std::string code = code_future.get();

  // The code is the backend's and redeems with the verifier.
  httplib::Client client("127.0.0.1", *backend_port);
  json body = {
      {"code", code}, {"code_verifier", verifier}, {"device", "MORVEK Solvane · e2e"}, {"platform", "windows"}};
  auto registered = client.Post("/api/quarro/client/register", body.dump(), "application/json");
  ASSERT_TRUE(registered);
  EXPECT_EQ(json::parse(registered->body).value("success", false), true) << registered->body;

  // Waits until the browser has written all four lines, the last being the callback's answer,
  // before comparing the whole log.
  EXPECT_TRUE(eventually([] { return browser_log().size() >= 4; }, 10s));
  EXPECT_EQ(browser_log(), (std::vector<std::string>{"launched for " + origin + "/quarro/client/authorize",
                                                     "opened " + origin + "/quarro/client/authorize",
                                                     "approved; redirected to " + redirect, "callback answered 200"}));
  EXPECT_EQ(carried_codes(), std::vector<std::string>{code});
  // The code itself must never reach the browser log; the codes the browser carried are read from
  // the separate secrets file instead.
  EXPECT_EQ(read_file(work_dir() / "browser.log").find(code), std::string::npos);
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace solvane::e2e
