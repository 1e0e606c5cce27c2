// The browser sign-in's failure paths; the wait itself is exercised against
// the real listener in the integration tier.
#include "auth/browser_signin.hpp"

#include <gtest/gtest.h>

#include "fakes/fakes.hpp"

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

}  // namespace
}  // namespace solvane
