#pragma once
// The asynchronous run time: worker threads for detached tasks (C++20
// coroutines on Asio), a blocking pool for calls that block, steady timers
// and a notify signal with one remembered wake. Waits hold no thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/types.hpp"

namespace solvane::shell {

// Describes an exception that escaped a task, for "... failed: {}" texts.
std::string describe_exception(const std::exception_ptr& e);

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` detached on a worker thread; nothing waits for it. An
  // exception escaping it is written as a diagnostic line.
  void spawn(asio::awaitable<void> task);

  // Runs `fn` on a thread of the blocking pool and resumes the caller with
  // its result, or with a text describing an escaped exception. A callable
  // that owns anything is passed as a named object, never as a temporary:
  // g++ 12 destroys such a temporary twice when a task waiting here is
  // released by shutdown().
  template <class F>
  auto run_blocking(F fn) -> asio::awaitable<Expected<std::invoke_result_t<F>>> {
    co_return co_await asio::co_spawn(blocking_.get_executor(), run_guarded(std::move(fn)), asio::use_awaitable);
  }

  // Like run_blocking, but on a thread of its own: for work that may wait for
  // minutes (a browser sign-in), so that however many of it are under way,
  // none holds back the short calls queued for the blocking pool.
  template <class F>
  auto run_long(F fn) -> asio::awaitable<Expected<std::invoke_result_t<F>>> {
    using Result = Expected<std::invoke_result_t<F>>;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [this](auto handler, F f) {
          start_long_thread([h = std::move(handler), f = std::move(f)]() mutable {
            Result r = guarded(f);
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

  // Stops the workers, the blocking pool and the long-work threads, joins
  // their threads, and releases every task that has not finished (a detached
  // task waits for ever, and whatever its frame holds would otherwise stay
  // alive as long as the run time, which may well be owned by that very
  // thing). Tasks spawned afterwards are released at once, unrun.
  void shutdown();

 private:
  // A coroutine function, not a capturing coroutine lambda: g++ 12 destroys
  // the captures of such a lambda twice once its frame ends.
  template <class F>
  static asio::awaitable<Expected<std::invoke_result_t<F>>> run_guarded(F f) {
    co_return guarded(f);
  }
  template <class F>
  static Expected<std::invoke_result_t<F>> guarded(F& f) {
    using R = std::invoke_result_t<F>;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        return Expected<R>{};
      } else {
        return Expected<R>{f()};
      }
    } catch (...) {
      return fail(describe_exception(std::current_exception()));
    }
  }

  // Starts `job` on a new thread, kept until shutdown joins it; threads
  // that have finished are joined as new ones start.
  template <class Job>
  void start_long_thread(Job job) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(long_mu_);
    std::erase_if(long_threads_, [](LongThread& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    long_threads_.push_back(LongThread{std::thread([job = std::move(job), done]() mutable {
                                         job();
                                         done->store(true);
                                       }),
                                       done});
  }

  struct LongThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Asio releases the handlers a context still holds only when the context
  // shuts down, which it otherwise does in its destructor.
  class Context : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
  };
  class Pool : public asio::thread_pool {
   public:
    using asio::execution_context::shutdown;
    using asio::thread_pool::thread_pool;
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Pool blocking_;
  std::mutex spawn_mu_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::mutex long_mu_;
  std::vector<LongThread> long_threads_;
  std::once_flag stopped_;
};

// Suspends the calling coroutine for `d` on a steady timer (no thread held).
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// A notify signal with one remembered wake. raise() may be called from any
// thread; wait_for() from a coroutine on any executor, one waiter at a time.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Ends the wait in progress, or remembers one wake when nobody waits
  // (several raises while nobody waits count as one).
  void raise();

  // Ends when raised (true) or when `d` has passed (false). A remembered
  // wake found at the start is taken and ends the wait at once. A `d` whose
  // deadline cannot be represented never times out. A raise that races with
  // the timer is never lost: either this wait takes it, or it is remembered
  // for the next one.
  asio::awaitable<bool> wait_for(std::chrono::nanoseconds d);

  // For tests: whether a wake is remembered now.
  bool remembered() const;

 private:
  struct Waiter;
  mutable std::mutex mu_;
  bool remembered_ = false;
  // Owned by the wait's timer: a run time that shuts down releases the wait,
  // and the waiting task with it, even when the signal lives on.
  std::weak_ptr<Waiter> waiter_;
};

}  // namespace solvane::shell
