#pragma once
// Waiting helpers shared by the integration tests.
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tovren::test {

// The sanitizer build runs the same code several times slower and its allocator serialises the threads
// more: a bound on a reply's wall-clock time, set for the optimized build, is this many times longer there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// Polls `f` every 10 ms until it holds or `limit` has passed; the last answer is returned.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Runs one coroutine to its end on a private io_context. The context is kept busy until the coroutine has
// finished, since work handed to another pool is not counted as the context's own.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, auto... value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value)...);
    }
    guard.reset();
  });
  io.run();
  return future.get();
}

}  // namespace tovren::test
