#include "support/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using solvane::Guarded;

namespace {

void throw_while_held(Guarded<int>& g) {
  auto lock = g.lock();
  *lock = 7;
  throw std::runtime_error("boom");
}

TEST(Guarded, AnExceptionEscapingWhileHeldPoisonsForGood) {
  Guarded<int> g(1);
  EXPECT_THROW(throw_while_held(g), std::runtime_error);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.lock().poisoned());
}

TEST(Guarded, ExceptionsThatDoNotCrossAHeldLockLeaveItUsable) {
  Guarded<int> g(1);
  // Thrown after unlock.
  EXPECT_THROW(
      [&] {
        auto lock = g.lock();
        *lock = 2;
        lock.unlock();
        throw std::runtime_error("after");
      }(),
      std::runtime_error);
  // Caught before the lock goes.
  {
    auto lock = g.lock();
    try {
      throw std::runtime_error("inside");
    } catch (const std::exception&) {
    }
  }
  // Taken and released by a destructor while another exception unwinds.
  struct LocksOnUnwind {
    Guarded<int>& g;
    ~LocksOnUnwind() { *g.lock() += 1; }
  };
  EXPECT_THROW(
      [&] {
        LocksOnUnwind l{g};
        throw std::runtime_error("unwinding");
      }(),
      std::runtime_error);
  auto lock = g.lock();
  EXPECT_FALSE(lock.poisoned());
  EXPECT_EQ(*lock, 3);
}

TEST(Guarded, SerialisesWriters) {
  Guarded<long> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) *g.lock() += 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*g.lock(), 80000);
}

}  // namespace
