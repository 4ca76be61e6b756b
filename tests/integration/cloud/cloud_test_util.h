#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api_client/http_client.h"
#include "app_core/config.h"
#include "support/fake_cloud.h"
#include "support/wait.h"

namespace tovren::test {

inline app_core::DesktopConfig signed_in_config(const FakeCloud& cloud) {
  app_core::DesktopConfig cfg;
  cfg.server_url = cloud.base_url();
  cfg.session_token = std::string(FakeCloud::kDefaultToken);
  return cfg;
}

inline void write_file(const std::filesystem::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(65536, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  while (size > 0) {
    std::size_t n = std::min(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// The message of an exception thrown by f, or "" when none.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace tovren::test
