/*
 * Runs one io_context on a set of worker threads beside a separate blocking pool; the work guard
 * keeps idle workers inside run() until shutdown.
 */
#include "base/runtime.h"

#include <system_error>

#include "base/error.h"

namespace tovren {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers)), work_(boost::asio::make_work_guard(io_)), pool_(blocking_threads) {
  try {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (const std::system_error& e) {
    // The destructor does not run when a constructor throws, so threads already started are joined
    // here; destroying a joinable thread would terminate the process.
    shutdown();
    throw Error(std::string("Failed building the asynchronous runtime: ") + e.what());
  }
}

std::shared_ptr<Runtime> Runtime::create(unsigned workers, unsigned blocking_threads) {
  return std::make_shared<Runtime>(workers, blocking_threads);
}

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
  pool_.stop();
  pool_.join();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace tovren
