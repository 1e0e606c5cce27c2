#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using solvane::shell::Notify;
using solvane::shell::Runtime;

namespace {

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(rt.executor(), std::move(aw), asio::use_future);
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  return fut.get();
}

TEST(Notify, RememberedWakeEndsTheNextWaitAtOnceAndOnlyOnce) {
  Runtime rt(2, 1);
  Notify n;
  n.raise();
  n.raise();
  n.raise();  // three raises while nobody waits count as one
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_on(rt, n.wait_for(std::chrono::hours(1))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(n.remembered());
  EXPECT_FALSE(run_on(rt, n.wait_for(20ms)));  // the next wait runs its length
}

TEST(Notify, RaiseFromAnotherThreadEndsAWaitInProgress) {
  Runtime rt(2, 1);
  Notify n;
  auto fut = asio::co_spawn(rt.executor(), n.wait_for(std::chrono::hours(1)), asio::use_future);
  std::this_thread::sleep_for(50ms);
  std::thread([&] { n.raise(); }).join();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_FALSE(n.remembered());
}

TEST(Notify, UnrepresentableDeadlineOnlyEndsByAWake) {
  Runtime rt(2, 1);
  Notify n;
  auto fut = asio::co_spawn(rt.executor(), n.wait_for(std::chrono::nanoseconds::max()), asio::use_future);
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  n.raise();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(Notify, NoWakeIsLostWhenRaisesRaceWithTimers) {
  // Many short waits with raises fired at random moments: every raise either
  // ends a wait or is remembered for the next one.
  Runtime rt(3, 1);
  Notify n;
  constexpr int kRaises = 200;
  std::atomic<int> woken{0};
  std::atomic<bool> raising_done{false};
  auto waiter = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        while (!raising_done.load() || n.remembered()) {
          if (co_await n.wait_for(std::chrono::microseconds(50))) ++woken;
        }
      },
      asio::use_future);
  for (int i = 0; i < kRaises; ++i) {
    // Wait until the previous raise has been consumed, so raises never
    // coalesce and the count must match exactly.
    while (n.remembered()) std::this_thread::yield();
    int before = woken.load();
    n.raise();
    while (woken.load() == before) std::this_thread::yield();
  }
  raising_done = true;
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(woken.load(), kRaises);
}

TEST(Runtime, BlockingPoolReportsAnEscapedException) {
  Runtime rt(1, 1);
  auto ok = run_on(rt, rt.run_blocking([] { return 42; }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
  auto bad = run_on(rt, rt.run_blocking([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "boom");
}

TEST(Runtime, LongJobsNeverHoldBackBlockingCalls) {
  Runtime rt(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<solvane::shell::Expected<int>>> long_jobs;
  for (int i = 0; i < 3; ++i) {
    long_jobs.push_back(asio::co_spawn(rt.executor(), rt.run_long([released, i] {
      released.wait();
      return i;
    }),
                                       asio::use_future));
  }
  // The one blocking thread is still free for a short call.
  auto quick = asio::co_spawn(rt.executor(), rt.run_blocking([] { return 7; }), asio::use_future);
  const bool quick_done = quick.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(quick_done);
  EXPECT_EQ(quick.get().value_or(0), 7);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(long_jobs[i].wait_for(10s), std::future_status::ready);
    auto r = long_jobs[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i);
  }
  auto bad = run_on(rt, rt.run_long([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "boom");
}

// Tasks that wait for ever, each holding `held`. Coroutine functions rather
// than coroutine lambdas, which g++ 12 miscompiles.
Notify& lasting_signal() {
  static Notify& signal = *new Notify();  // like the poller's wake, never destroyed
  return signal;
}
asio::awaitable<void> on_timer(std::shared_ptr<int> held, std::atomic<int>* started) {
  ++*started;
  co_await solvane::shell::sleep_for(std::chrono::hours(1));
  ++*held;
}
asio::awaitable<void> on_signal(std::shared_ptr<int> held, std::atomic<int>* started) {
  ++*started;
  co_await lasting_signal().wait_for(std::chrono::nanoseconds::max());
  ++*held;
}
asio::awaitable<void> on_blocking(std::shared_ptr<int> held, Runtime* rt, std::atomic<int>* started,
                                  std::shared_future<void> release) {
  ++*started;
  auto wait = [release] { release.wait(); };
  co_await rt->run_blocking(wait);
  ++*held;
}

// A task that never finishes holds what its frame holds; when that is the
// run time's own owner, only the run time's shutdown can let go of it.
TEST(Runtime, ShutdownReleasesTheTasksThatNeverFinished) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> waiting{0};
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  {
    Runtime rt(2, 1);
    rt.spawn(on_timer(held, &waiting));
    rt.spawn(on_signal(held, &waiting));
    rt.spawn(on_blocking(held, &rt, &waiting, unblocked));
    // Queued behind the blocking call above on the pool's one thread.
    rt.spawn(on_blocking(held, &rt, &waiting, unblocked));
    held.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waiting.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), 4);
    std::this_thread::sleep_for(20ms);  // the waits are registered
    std::thread release([&] {
      std::this_thread::sleep_for(50ms);
      unblock.set_value();
    });
    rt.shutdown();
    release.join();
    EXPECT_TRUE(watch.expired());

    // Nothing runs after the shutdown, and nothing is kept for later.
    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> late_watch = late;
    rt.spawn(on_timer(std::move(late), &waiting));
    EXPECT_TRUE(late_watch.expired());
  }
  // The signal outlives the run time; a later raise is simply remembered.
  lasting_signal().raise();
  EXPECT_TRUE(lasting_signal().remembered());
}

}  // namespace
