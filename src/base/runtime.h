#pragma once
// The asynchronous runtime: one io_context run by exactly two worker threads (every asynchronous task is a
// coroutine spawned on it) and a separate blocking pool for file reads, writes and device opening.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tovren {

class Runtime {
 public:
  // Throws Error when the threads cannot be started.
  static std::shared_ptr<Runtime> create(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return pool_; }

  // Stops the workers and joins them (tests; the program itself ends without tearing down).
  void shutdown();

  Runtime(unsigned workers, unsigned blocking_threads);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

}  // namespace tovren
