#pragma once
// Coroutine helpers on the runtime: hopping to the blocking pool and back, blocking the main thread on a
// coroutine, a watched value, a FIFO asynchronous mutex, an abortable task and an awaitable receive on the
// UI event bus.
//
// Every wait here honours the awaiting coroutine's cancellation slot: a cancelled wait ends by throwing
// boost::system::system_error with boost::asio::error::operation_aborted, and leaves nothing behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/event_bus.h"
#include "base/runtime.h"

namespace tovren {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {

// A suspended waiter's completion handler together with the executor it must be resumed on.
struct WaitHandler {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;

  template <class H>
  static WaitHandler from(H&& h) {
    auto ex = boost::asio::get_associated_executor(h);
    return WaitHandler{boost::asio::any_io_executor(ex), std::forward<H>(h)};
  }
  // Resumes the waiter later on its executor, never inline.
  void complete(boost::system::error_code ec) &&;
};

// A FIFO of suspended waiters. The owner's mutex guards it; a waiter whose coroutine is cancelled removes
// itself under that mutex, so a wake never reaches a waiter that has already gone.
class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  std::mutex mutex;

  // Called with `mutex` held by `lock`: suspends the caller until wake_one/wake_all (success) or its
  // cancellation (operation_aborted). The lock is released while suspended.
  Task<void> wait(std::unique_lock<std::mutex>& lock);
  // With `mutex` held. Each woken handler is run later on its own executor, never inline.
  bool wake_one();
  void wake_all(boost::system::error_code ec = {});
  bool empty() const { return waiters_.empty(); }

 private:
  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
  };

  std::uint64_t next_id_ = 1;
  std::deque<Waiter> waiters_;
};

void throw_if_error(boost::system::error_code ec);

}  // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor with f's result (or exception).
// With g++ 12, a lambda temporary that owns resources and is built inside the co_await expression
// (`co_await run_blocking(pool, [s = std::move(s)] {...})`) can be destroyed twice. Build the lambda as a
// named local and move it in, or capture only pointers to locals of the awaiting coroutine.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto box = std::make_shared<std::pair<Slot, std::exception_ptr>>();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler, boost::asio::thread_pool* p, F fn, std::shared_ptr<std::pair<Slot, std::exception_ptr>> b) {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(*p, [handler = std::move(handler), fn = std::move(fn), b = std::move(b),
                               ex = std::move(ex)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              b->first = true;
            } else {
              b->first.emplace(fn());
            }
          } catch (...) {
            b->second = std::current_exception();
          }
          boost::asio::post(ex, std::move(handler));
        });
      },
      boost::asio::use_awaitable, &pool, std::move(f), box);
  if (box->second) std::rethrow_exception(box->second);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box->first);
}

// Blocks the calling thread (never a runtime worker) until the coroutine has finished on `executor`;
// returns its result or rethrows its exception.
template <class T>
T block_on(const boost::asio::any_io_executor& executor, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(executor, std::move(task), [&promise](std::exception_ptr e, auto... result) {
    if (e) {
      promise.set_exception(e);
    } else if constexpr (sizeof...(result) == 0) {
      promise.set_value();
    } else {
      promise.set_value(std::move(result)...);
    }
  });
  return future.get();
}

template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  return block_on<T>(runtime.executor(), std::move(task));
}

// A value that many tasks watch. send() replaces it and wakes every waiter; a waiter sees only the
// latest value, never a queue of them.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  void send(T value) {
    std::lock_guard<std::mutex> g(q_->mutex);
    value_ = std::move(value);
    ++version_;
    q_->wake_all();
  }
  void close() {
    std::lock_guard<std::mutex> g(q_->mutex);
    closed_ = true;
    q_->wake_all();
  }
  T get() const {
    std::lock_guard<std::mutex> g(q_->mutex);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard<std::mutex> g(q_->mutex);
    return version_;
  }
  // Waits until the value's version differs from `seen`, updates `seen` and returns the value; nullopt
  // once the watch is closed with nothing newer than `seen`.
  Task<std::optional<T>> changed(std::uint64_t& seen) {
    std::unique_lock<std::mutex> lock(q_->mutex);
    while (version_ == seen && !closed_) co_await q_->wait(lock);
    if (version_ == seen) co_return std::nullopt;
    seen = version_;
    co_return value_;
  }

 private:
  std::shared_ptr<detail::WaitQueue> q_ = std::make_shared<detail::WaitQueue>();
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

// A mutex for coroutines: lock() suspends instead of blocking, waiters get the lock in arrival order, and
// a waiter cancelled while waiting leaves the queue without taking it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<void> lock();
  bool try_lock();
  void unlock();
  bool is_locked();
  Task<Guard> scoped_lock();
  std::optional<Guard> try_scoped_lock();

  // For a holder whose work can be put off: `give_way` is called once when another task starts to wait
  // for the mutex (at once when one already waits), so that the holder can end its work early and let
  // the waiter in. It never runs under the mutex's own lock. Dropped by unlock(); an empty one clears it.
  void on_contended(std::function<void()> give_way);

 private:
  std::shared_ptr<detail::WaitQueue> q_ = std::make_shared<detail::WaitQueue>();
  bool locked_ = false;
  std::function<void()> give_way_;
};

// A task spawned so that it can be told to stop: abort() emits a terminal cancellation into whatever the
// task is awaiting (on the task's own strand, as Asio requires), which ends it with operation_aborted.
class AbortHandle {
 public:
  AbortHandle() = default;
  void abort();
  bool is_finished() const { return state_ && state_->finished.load(); }
  bool was_aborted() const { return state_ && state_->aborted.load(); }

  struct State {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};
    explicit State(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(std::move(ex))) {}
  };
  explicit AbortHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Spawns `task` detached on its own strand of `executor`; its exceptions are dropped (background work
// reports its own failures).
AbortHandle spawn_abortable(const boost::asio::any_io_executor& executor, Task<void> task);

// Waits for the receiver's next event. Returns Event (and fills `out`) or Closed; a lag is skipped
// silently, so the next event is the oldest one the bus still holds.
Task<EventBus::Receiver::Status> async_recv(EventBus::Receiver& receiver, UiEvent& out);
// Waits until the receiver has an event to take or its bus is closed, taking nothing.
Task<void> async_wait_ready(EventBus::Receiver& receiver);
// The same with a time limit: true when ready, false when the time ran out first.
Task<bool> async_wait_ready_for(EventBus::Receiver& receiver, std::chrono::steady_clock::duration timeout);

}  // namespace tovren
