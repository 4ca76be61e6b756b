#pragma once
// A value behind a plain mutex. Locks are held briefly (copy out, change, copy in) and never across an
// asynchronous wait. std::mutex stays usable after a holder unwinds with an exception.
#include <mutex>
#include <utility>

namespace tovren {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Lock lock() { return Lock(*this); }

  // Runs f(value) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> g(mutex_);
    return std::forward<F>(f)(value_);
  }

  T copy() {
    std::lock_guard<std::mutex> g(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard<std::mutex> g(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace tovren
