// Chunked upload throughput: the same 64 MiB file sent to the fake cloud through our chunked path and, as
// the reference, through the curl command-line tool making the same chunk requests over one connection.
// Five rounds, each timing ours and then curl's; prints the medians of our bytes/s, curl's bytes/s and, last,
// "upload_vs_curl_ratio: R", the median of the rounds' ratios (ours over curl's in the same round, so a
// round slowed by other work on the machine slows both sides).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/upload.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace tovren;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kFileBytes = 64ull << 20;
constexpr std::uint64_t kChunk = 1ull << 20;
constexpr int kRounds = 5;

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_range(const std::filesystem::path& p, std::uint64_t off, std::uint64_t len) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(off));
  std::string s(len, '\0');
  in.read(s.data(), static_cast<std::streamsize>(len));
  return s;
}

}  // namespace

int main() {
  test::TempDir dir;
  const auto file = dir / "meeting.wav";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(kChunk, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (std::uint64_t i = 0; i < kFileBytes / kChunk; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // The reference gets the chunks as files of their own, cut before any timing.
  const std::uint64_t chunks = kFileBytes / kChunk;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    std::ofstream out(dir / fmt::format("chunk{}", i), std::ios::binary);
    std::string s = read_range(file, i * kChunk, kChunk);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  }

  test::FakeCloud cloud;
  cloud.set_chunk_bytes(nlohmann::json(kChunk));
  api_client::HttpClients client = *api_client::build_http_clients();
  app_core::DesktopConfig cfg;
  cfg.server_url = cloud.base_url();
  cfg.session_token = std::string(test::FakeCloud::kDefaultToken);

  std::vector<double> ours_rates, curl_rates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    // The fake keeps every request and every upload's bytes: 128 MiB a round.
    cloud.clear_requests();
    cloud.clear_uploads();
    auto t0 = Clock::now();
    run_task(api_client::upload_file_chunked(client, cfg, file, "meeting.wav", "audio/wav", kFileBytes, nullptr));
    double ours = static_cast<double>(kFileBytes) / std::chrono::duration<double>(Clock::now() - t0).count();
    ours_rates.push_back(ours);

    // The same chunk requests and completion for an upload started beforehand.
    api_client::CloudRequest init = api_client::json_request(
        "POST", api_client::cloud_url(cfg, api_client::endpoints::kUploadsInit),
        nlohmann::json{{"filename", "meeting.wav"}, {"size", kFileBytes}, {"mimeType", "audio/wav"}});
    nlohmann::json init_reply = run_task(api_client::cloud_json_call(client, cfg, init, "init"));
    const std::string id = init_reply["uploadId"];
    const auto conf = dir / "curl.conf";
    {
      std::ofstream c(conf);
      for (std::uint64_t i = 0; i <= chunks; ++i) {
        if (i > 0) c << "next\n";
        const bool complete = i == chunks;
        c << "url = \"" << cloud.base_url()
          << (complete ? api_client::endpoints::upload_complete(id) : api_client::endpoints::upload_chunk(id, i)) << "\"\n";
        if (complete) {
          c << "data = \"{}\"\nheader = \"Content-Type: application/json\"\n";
        } else {
          c << "upload-file = \"" << (dir / fmt::format("chunk{}", i)).string() << "\"\n";
          c << "header = \"Content-Type: application/octet-stream\"\n";
        }
        c << "header = \"Authorization: Bearer " << test::FakeCloud::kDefaultToken << "\"\n"
          << "header = \"X-Tovren-Skip-Org: 1\"\nheader = \"X-Tovren-Client: desktop\"\nheader = \"Expect:\"\n"
          << "output = \"/dev/null\"\nsilent\nfail\n";
      }
    }
    const std::string cmd = "curl -K '" + conf.string() + "'";
    auto t1 = Clock::now();
    int rc = std::system(cmd.c_str());
    double curl = static_cast<double>(kFileBytes) / std::chrono::duration<double>(Clock::now() - t1).count();
    if (rc != 0 || cloud.upload_bytes(id) != kFileBytes) {
      std::cerr << "curl reference failed (exit " << rc << ", " << cloud.upload_bytes(id) << " bytes)\n";
      return 1;
    }
    curl_rates.push_back(curl);
    ratios.push_back(ours / curl);
    std::cout << fmt::format("round {}: ours {:.1f} MiB/s, curl {:.1f} MiB/s\n", round + 1, ours / 1048576.0,
                             curl / 1048576.0);
  }
  std::cout << fmt::format("upload_bytes_per_s: {:.0f}\n", median(ours_rates));
  std::cout << fmt::format("curl_bytes_per_s: {:.0f}\n", median(curl_rates));
  std::cout << fmt::format("upload_vs_curl_ratio: {:.3f}\n", median(ratios));
  return 0;
}
