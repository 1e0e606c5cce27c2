/*
 * Tests poller_supervisor, which runs the poll loop with the program's own tray, notifier, token
 * store and sign-out. When no HTTP client can be built, it logs its entry, the loop's failure and
 * its own exit, then returns. Otherwise it keeps running, so the full scenario runs in a
 * death-test child whose exit code gives the verdict. eventually polls a condition in real time
 * while the supervisor works on the runtime.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "credentials/token_store.hpp"
#include "fakes/fakes.hpp"
#include "main/tray.hpp"
#include "poller/poller.hpp"

using namespace std::chrono_literals;

namespace solvane {
namespace {

TEST(PollerSupervisor, EndsWhenNoClientCanBeBuilt) {
  fakes::FakeServices services;
  fakes::LogCapture log;
  // fail_always, so every attempt to build a client fails, not just the first.
  services.http->failures.fail_always("make", "no TLS back end");
  auto app = std::make_shared<fakes::FakeApp>();
  auto done = asio::co_spawn(app->runtime().executor(), poller_supervisor(app), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The supervisor returns normally after the loop gives up.
  done.get();
  app->stop_runtime();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[solvane-poller] supervisor task entered",
                             "[solvane-poller] run loop starting",
                             "[solvane-poller] could not build HTTP client: no TLS back end",
                             "[solvane-poller] supervisor task exited",
                         }));
}

// Checks p every 5 ms for up to 10s of real time. It returns false on timeout rather than
// asserting, because the child reports only through its exit code.
template <class Pred>
bool eventually(Pred p) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!p()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The task with the program's own operations: a stored token is polled at
// once, the tray and the notifier follow the reply, and a check-now that
// meets a 401 signs the device out. The task never ends, so it runs in a
// child process of its own.
TEST(PollerSupervisor, DrivesTheTrayNotifierAndSignOut) {
  // The threadsafe style runs the child as a fresh run of the test binary instead of forking this
  // threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    fakes::FakeServices services;
    fakes::LogCapture log;
    ::setenv("MORVEK_SOLVANE_BACKEND", "http://backend.test/", 1);
    // Stores the token under the credential keys, so the supervisor finds a device token on its
    // first cycle.
    services.vault->put(std::string(CREDENTIAL_SERVICE), std::string(CREDENTIAL_ACCOUNT), "tok-secret");
    services.http->reply(200, R"({"counts":{"a":1,"b":2},"attention_version":"v"})");
    services.http->reply(401, "");
    auto app = std::make_shared<fakes::FakeApp>();
    shell::TrayConfig tray;
    tray.id = std::string(TRAY_ID);
    tray.tooltip = "MORVEK Solvane";
    // Exit code 2 marks a setup failure, kept apart from a scenario failure, which exits with 1.
    if (!app->create_tray(tray)) std::_Exit(2);
    // On sign-out this window is expected to move to the local index page.
    auto window = app->add_window("main", "http://backend.test/quarro/standalone?focus=decisions");

    // Spawned and not awaited, since the task never ends.
    app->runtime().spawn(poller_supervisor(app));
    // The counts 1 + 2 give the total of 3 shown in the tooltip, along with exactly one
    // notification.
    const bool polled = eventually([&] {
      return app->fake_tray("main")->tooltip() == "MORVEK Solvane - 3 items need attention" &&
             app->notifications_.shown().size() == 1;
    });
    // The wake makes the next poll run at once, where it meets the scripted 401.
    request_poll_wake();  // check-now
    const bool signed_out = eventually([&] {
      return !services.vault->secret(std::string(CREDENTIAL_SERVICE), std::string(CREDENTIAL_ACCOUNT)) &&
             window->url().value_or("") == "solvane://localhost/index.html";
    });
    const auto requests = services.http->requests();
    const bool ok = polled && signed_out && app->fake_tray("main")->tooltip() == "MORVEK Solvane" &&
                    requests.size() == 2 && requests[0].url == "http://backend.test/api/quarro/client/attention" &&
                    log.contains("[solvane-poller] device token rejected (401); signing out locally");
    // _Exit ends the child without running atexit handlers or static destructors while the
    // supervisor is still running.
    std::_Exit(ok ? 0 : 1);
  };
  // The empty pattern accepts any stderr output; only exit code 0 passes.
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvane
