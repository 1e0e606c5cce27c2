/*
 * Tests the process-wide poll wake. A request_poll_wake from any thread either ends a
 * wait_for_wake_or_timeout in progress or is remembered for the next one. Several raises with no
 * waiter collapse into one, and only a woken wait writes "wake received". SetUp drains any wake
 * left by an earlier test.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fakes/fakes.hpp"
#include "poller/poller.hpp"

using namespace std::chrono_literals;

namespace solvane {
namespace {

// Far longer than the test's 5s bound, so a wait that ends in time must have been ended by a wake.
constexpr auto kForever = std::chrono::hours(1);

class PollWake : public ::testing::Test {
 protected:
  void SetUp() override {
    // POLL_WAKE lives for the process: take any wake an earlier test left.
    wait(0ns);
    // Clears any line written by the drain.
    log.clear();
  }
  void wait(std::chrono::nanoseconds d) {
    auto fut = asio::co_spawn(rt.executor(), wait_for_wake_or_timeout(d), asio::use_future);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    fut.get();
  }
  std::vector<std::string> lines() const { return log.lines(); }

  shell::Runtime rt{2, 1};
  fakes::LogCapture log;
};

TEST_F(PollWake, RaisesWhileNobodyWaitsCountAsOneAndEndTheNextWaitAtOnce) {
  std::vector<std::thread> clickers;
  // All three raises finish before any wait starts.
  for (int i = 0; i < 3; ++i) clickers.emplace_back([] { request_poll_wake(); });
  for (auto& t : clickers) t.join();

  const auto start = std::chrono::steady_clock::now();
  wait(kForever);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The pending wake was consumed, so this wait runs its full 20ms and writes nothing.
  wait(20ms);  // nothing remembered any more: runs its length, no line

  EXPECT_EQ(lines(), (std::vector<std::string>{"[solvane-poller] wake requested", "[solvane-poller] wake requested",
                                               "[solvane-poller] wake requested", "[solvane-poller] wake received"}));
}

TEST_F(PollWake, RaiseFromAnotherThreadEndsAWaitInProgress) {
  auto fut = asio::co_spawn(rt.executor(), wait_for_wake_or_timeout(kForever), asio::use_future);
  // Gives the wait time to begin, so the raise most likely lands during it rather than before.
  std::this_thread::sleep_for(50ms);  // let the wait begin
  std::thread raiser([] { request_poll_wake(); });
  raiser.join();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The wait took the wake, so nothing is left pending.
  EXPECT_FALSE(init_poll_wake().remembered());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[solvane-poller] wake requested", "[solvane-poller] wake received"}));
}

TEST_F(PollWake, WaitEndedByItsTimerWritesNothing) {
  wait(10ms);
  EXPECT_TRUE(lines().empty());
}

TEST_F(PollWake, EveryRaiseEndsAWaitOrIsRememberedForTheNext) {
  // A waiter looping on very short timeouts races every raise against its
  // timer; each raise must surface as exactly one woken wait.
  constexpr int kRaises = 100;
  std::atomic<bool> stop{false};
  auto waiter = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        while (!stop.load() || init_poll_wake().remembered()) co_await wait_for_wake_or_timeout(30us);
      },
      asio::use_future);
  auto received = [&] {
    int n = 0;
    for (const auto& l : lines()) n += l == "[solvane-poller] wake received";
    return n;
  };
  // Each raise must show up as one more "wake received" before the next raise; a lost wake stalls
  // for 10s and then fails the final count.
  for (int i = 0; i < kRaises; ++i) {
    std::thread([] { request_poll_wake(); }).join();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  stop = true;
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  // Exactly one received line per raise: none lost, none doubled.
  EXPECT_EQ(received(), kRaises);
}

}  // namespace
}  // namespace solvane
