#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "shell/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using solvane::shell::Expected;
using solvane::shell::Runtime;

asio::awaitable<Expected<std::string>> round_trip(Runtime& rt, std::string seed) {
  // Function objects that own heap memory, as real callers pass them.
  std::string a = seed + std::string(40, 'a');
  auto fn = [a, seed] { return a + seed; };
  co_return co_await rt.run_blocking(std::move(fn));
}

TEST(RunBlocking, FunctionObjectsOwningMemoryRunOnceAndAreReleasedOnce) {
  Runtime rt(2, 2);
  for (int i = 0; i < 20; ++i) {
    auto f = asio::co_spawn(rt.executor(), round_trip(rt, std::string(30, 'q')), asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 100u);
  }
}

TEST(RunBlocking, AnEscapedExceptionBecomesItsText) {
  Runtime rt(1, 1);
  auto task = [&rt]() -> asio::awaitable<Expected<int>> {
    auto fn = []() -> int { throw std::runtime_error("pool task broke"); };
    co_return co_await rt.run_blocking(std::move(fn));
  };
  auto f = asio::co_spawn(rt.executor(), task(), asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pool task broke");
}

}  // namespace
