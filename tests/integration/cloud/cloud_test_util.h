#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <future>
#include <iterator>
#include <string_view>

#include <openssl/evp.h>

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

// A file whose bytes do not repeat (a counter mixed by splitmix64), so that bytes sent from the wrong
// offset never pass for the right ones.
inline void write_file(const std::filesystem::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block;
  std::uint64_t counter = 0;
  while (size > 0) {
    block.clear();
    while (block.size() < 65536) {
      std::uint64_t z = (counter++ + 1) * 0x9E3779B97F4A7C15ull;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      block.append(reinterpret_cast<const char*>(&z), sizeof z);
    }
    const std::size_t n = std::min(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// SHA-256 in hex, to compare what the server assembled with the file (a short message when they differ).
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

inline std::string file_sha256_hex(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return sha256_hex(bytes);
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
