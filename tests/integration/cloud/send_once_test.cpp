// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Requests that create something in the cloud reach it at most once per attempt, even when the server
// reads one and then loses the connection; every other call keeps using the warm connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/thread_pool.hpp>

#include "api_client/endpoints.h"
#include "api_client/upload.h"
#include "cloud_test_util.h"
#include "support/temp_dir.h"

namespace tovren::api_client {
namespace {

using test::error_of;
using test::FakeCloud;
using test::run_task;

class SendOnce : public ::testing::Test {
 protected:
  void SetUp() override { cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Standup"}}); }

  // An ordinary call; returns the connection that carried it.
  std::uint64_t warm_call() {
    run_task(cloud_get_transcript(client, cfg, "tr_1"));
    return cloud.requests_to("GET", "/api/transcripts/*").back().connection;
  }
  std::uint64_t newest_connection() const {
    std::uint64_t n = 0;
    for (const auto& r : cloud.requests()) n = std::max(n, r.connection);
    return n;
  }
  TranscriptRecord upload(const std::filesystem::path& p) {
    UploadOptions o;
    o.blocking_pool = &pool;
    return run_task(upload_meeting_recording(client, cfg, p, "Weekly", "Zoom", nullptr, o));
  }

  FakeCloud cloud;
  HttpClients client = *build_http_clients();
  app_core::DesktopConfig cfg = test::signed_in_config(cloud);
  test::TempDir dir;
  boost::asio::thread_pool pool{1};
};

TEST_F(SendOnce, ARequestReadThenDroppedOnTheWarmConnectionIsNotSentAgain) {
  const auto big = dir / "big.wav";
  test::write_file(big, 4'500'000);
  const auto small = dir / "small.wav";
  test::write_file(small, 1000);
  struct Case {
    const char* method;
    const char* path;
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {"POST", "/api/meetings/live/start",
       [&] { run_task(cloud_start_live_meeting(client, cfg, "Weekly", "Zoom")); }, "Failed starting live meeting"},
      {"POST", "/api/uploads/init", [&] { upload(big); }, "Failed initializing chunked upload"},
      {"POST", "/api/uploads/*/complete", [&] { upload(big); }, "Failed completing chunked upload"},
      {"POST", "/api/transcribe", [&] { upload(big); }, "Meeting transcription failed"},
      {"POST", "/api/transcribe", [&] { upload(small); }, "Meeting upload failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + c.error);
    const std::uint64_t warm = warm_call();
    cloud.clear_requests();
    cloud.inject(c.method, c.path, {.drop = true});
    EXPECT_EQ(error_of(c.call), c.error);
    const auto seen = cloud.requests_to(c.method, c.path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GT(seen[0].connection, warm);
    cloud.clear_faults();

    // An ordinary call stays on a connection already open.
    const std::uint64_t before = newest_connection();
    EXPECT_LE(warm_call(), before);
  }
}

}  // namespace
}  // namespace tovren::api_client
