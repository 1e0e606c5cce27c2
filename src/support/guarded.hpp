#pragma once
// A lock over a value that becomes unusable for good when an exception
// escapes while the lock is held. Callers see poisoned() and decide what to
// do without the value, as the "lock poisoned" paths of the program say.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace solvane {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lock_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      // Unwinding through a held lock: the value may be half-changed.
      if (g_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
    }
    Lock(Lock&& o) noexcept : g_(std::exchange(o.g_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Lock& operator=(Lock&&) = delete;

    bool poisoned() const { return g_->poisoned_; }
    // Only while !poisoned().
    T& operator*() const { return g_->value_; }
    T* operator->() const { return &g_->value_; }

    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mu_;
  T value_{};
  // Atomic so that poisoned() stays sound after unlock().
  std::atomic<bool> poisoned_ = false;
};

}  // namespace solvane
