#include "shell/runtime.hpp"

#include <asio/async_result.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <limits>

#include "support/log.hpp"

namespace solvane::shell {

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "task failed with a non-standard exception";
  }
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(spawn_mu_);
      stopping_ = true;
    }
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
    std::vector<LongThread> long_threads;
    {
      std::lock_guard lock(long_mu_);
      long_threads.swap(long_threads_);
    }
    for (auto& t : long_threads) t.thread.join();
    // No thread runs either of them any more: what they still hold are tasks
    // that will never resume. The blocking pool goes first, since its calls
    // hold the tasks waiting for them.
    blocking_.shutdown();
    io_.shutdown();
  });
}

void Runtime::spawn(asio::awaitable<void> task) {
  // Started from a worker, the task would run inline up to its first wait;
  // posted, it never runs under the lock that keeps it from a run time that
  // is shutting down.
  std::lock_guard lock(spawn_mu_);
  if (stopping_) return;
  asio::post(io_, [this, task = std::move(task)]() mutable {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
      if (e) log_line("solvane", "background task failed: " + describe_exception(e));
    });
  });
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One wait in progress: `complete` is taken exactly once, by raise() or by the
// timer, under the Notify's mutex; whoever takes it decides the outcome.
struct Notify::Waiter {
  std::function<void(bool)> complete;
  std::shared_ptr<asio::steady_timer> timer;
};

namespace {
asio::steady_timer::time_point deadline_after(std::chrono::nanoseconds d) {
  using clock = asio::steady_timer::clock_type;
  const auto now = clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  const auto room = clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= d) return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(d);
}
}  // namespace

void Notify::raise() {
  std::function<void(bool)> complete;
  {
    std::lock_guard lock(mu_);
    auto w = waiter_.lock();
    waiter_.reset();
    if (w && w->complete) {
      complete = std::move(w->complete);
      w->complete = nullptr;
      // The timer's handler would find nothing left to complete; cancelled
      // so it does not linger until its deadline. The timer is only ever
      // touched under the lock, so this never meets the waiter's async_wait.
      w->timer->cancel();
    } else {
      remembered_ = true;
    }
  }
  if (complete) complete(true);
}

bool Notify::remembered() const {
  std::lock_guard lock(mu_);
  return remembered_;
}

asio::awaitable<bool> Notify::wait_for(std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_at(deadline_after(d));

  auto initiate = [this, timer](auto handler) {
    // Once the waiter is registered, a wake may resume the coroutine on
    // another thread and end the frame this lambda lives in: from here on only
    // locals are used.
    Notify* const self = this;
    const auto t = timer;
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    // Completion always goes through the waiting coroutine's executor, never
    // inline on the raising thread.
    std::function<void(bool)> complete = [h](bool woken) {
      auto hex = asio::get_associated_executor(*h);
      asio::post(hex, [h, woken]() mutable { std::move (*h)(woken); });
    };
    auto w = std::make_shared<Waiter>();
    w->timer = t;
    std::lock_guard lock(self->mu_);
    if (self->remembered_) {
      self->remembered_ = false;
      complete(true);
      return;
    }
    w->complete = std::move(complete);
    self->waiter_ = w;
    t->async_wait([self, w](std::error_code) {
      std::function<void(bool)> done;
      {
        std::lock_guard inner(self->mu_);
        if (!w->complete) return;  // already woken
        done = std::move(w->complete);
        w->complete = nullptr;
        if (self->waiter_.lock() == w) self->waiter_.reset();
      }
      done(false);
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
}

}  // namespace solvane::shell
