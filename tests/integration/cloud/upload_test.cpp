// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "api_client/upload.h"
#include "cloud_test_util.h"
#include "support/temp_dir.h"

namespace tovren::api_client {
namespace {

using test::error_of;
using test::FakeCloud;
using test::run_task;

// Held through a shared_ptr, because the callbacks that fill it are copied into options and may
// outlive the function that made them.
struct Recorder {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::vector<std::chrono::milliseconds> waits;
};

// Replaces the wait between retries with one that notes the length and returns at once, so tests
// can check the back-off without sleeping through it.
UploadOptions recording_options(std::shared_ptr<Recorder> rec) {
  UploadOptions o;
  // The captured pointer lives in the closure, not in the coroutine's frame, so the options
  // holding this closure must stay alive until the awaited call has finished.
  o.wait = [rec](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    rec->waits.push_back(d);
    co_return;
  };
  return o;
}

UploadProgress progress_into(std::shared_ptr<Recorder> rec) {
  return [rec](std::uint64_t done, std::uint64_t total) { rec->progress.emplace_back(done, total); };
}

class Upload : public ::testing::Test {
 protected:
  FakeCloud cloud;
  HttpClients client = *build_http_clients();
  app_core::DesktopConfig cfg = test::signed_in_config(cloud);
  test::TempDir dir;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Declared last and so destroyed first: its destructor joins the worker before the folder and
  // the fake cloud go away.
  boost::asio::thread_pool pool{1};

  // The default platform has spaces around it on purpose; the multipart test expects it to arrive
  // as "Zoom".
  TranscriptRecord upload(const std::filesystem::path& p, std::string title = "Weekly", std::string platform = " Zoom ") {
    // File reads on a pool here; the direct upload_file_chunked calls below read inline.
    UploadOptions o = recording_options(rec);
    o.blocking_pool = &pool;
    return run_task(upload_meeting_recording(client, cfg, p, title, platform, progress_into(rec), o));
  }
};

// 4,194,304 bytes is the largest size still sent in one request; the next test adds a single byte
// and gets chunks.
TEST_F(Upload, FourMebibytesGoAsOneMultipartRequest) {
  auto p = dir / "meeting.wav";
  test::write_file(p, 4'194'304);
  cfg.dictation_language = "ar";
  auto r = upload(p);
  EXPECT_EQ(r.title, "Weekly");
  EXPECT_FALSE(r.transcript_id.empty());
  EXPECT_TRUE(cloud.requests_to("POST", "/api/uploads/init").empty());
  auto sent = cloud.requests_to("POST", "/api/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/transcribe?stream=false");
  auto parts = test::parse_multipart(*sent[0].header("Content-Type"), sent[0].body);
  std::vector<std::string> names;
  for (const auto& part : parts) names.push_back(part.name);
  // The order of the parts is checked here, which is what lets the lines below pick them by index.
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "mode", "title", "sourceType", "sourcePlatform", "language"}));
  EXPECT_EQ(parts[0].filename, "meeting.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  EXPECT_EQ(test::sha256_hex(parts[0].data), test::file_sha256_hex(p));
  EXPECT_EQ(parts[1].data, "flagship");
  EXPECT_EQ(parts[3].data, "desktop_meeting");
  EXPECT_EQ(parts[4].data, "Zoom");
  EXPECT_EQ(parts[5].data, "ar");
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Progress opens with zero and then moves in steps of 2,097,152 bytes, so this file gives 0,
  // half and all of it.
  EXPECT_EQ(rec->progress, (std::vector<P>{{0, 4'194'304}, {2'097'152, 4'194'304}, {4'194'304, 4'194'304}}));
}

// 4,194,305 is 4 x 1,048,576 + 1, so four full chunks are followed by one of a single byte. The
// upper-case extension must still give the audio/mp4 type.
TEST_F(Upload, OneByteMoreGoesThroughChunks) {
  auto p = dir / "Interview.M4A";
  test::write_file(p, 4'194'305);
  // A blank language and an empty platform are left out of the request: the body compared below
  // has neither member.
  cfg.dictation_language = "  ";
  auto r = upload(p, "Interview", "");
  EXPECT_EQ(r.title, "Interview");
  auto init = cloud.requests_to("POST", "/api/uploads/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(Json::parse(init[0].body), (Json{{"filename", "Interview.M4A"}, {"mimeType", "audio/mp4"}, {"size", 4'194'305}}));
  auto chunks = cloud.requests_to("PUT", "/api/uploads/*/chunk");
  ASSERT_EQ(chunks.size(), 5u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].query(), "index=" + std::to_string(i));
    EXPECT_EQ(chunks[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(chunks[i].body.size(), i < 4 ? 1'048'576u : 1u);
  }
  EXPECT_EQ(cloud.requests_to("POST", "/api/uploads/*/complete").size(), 1u);
  EXPECT_EQ(test::sha256_hex(cloud.upload_data(cloud.upload_ids().at(0)).value()), test::file_sha256_hex(p));
  auto tr = cloud.requests_to("POST", "/api/transcribe").at(0);
  Json body = Json::parse(tr.body);
  EXPECT_EQ(body, (Json{{"mode", "flagship"}, {"sourceType", "desktop_meeting"}, {"stream", false}, {"title", "Interview"},
                        {"uploadId", cloud.upload_ids().at(0)}}));
  // The opening zero plus one entry for each of the five chunks.
  ASSERT_EQ(rec->progress.size(), 6u);
  EXPECT_EQ(rec->progress.front().first, 0u);
  EXPECT_EQ(rec->progress[1].first, 1'048'576u);
  EXPECT_EQ(rec->progress.back().first, 4'194'305u);
}

// The server asks for 1000 bytes and the client uses 524,288 instead. 5,000,000 bytes then make
// nine full chunks (4,718,592 bytes) and a last one of 281,408.
TEST_F(Upload, ServerChunkSizeIsClamped) {
  auto p = dir / "m.wav";
  test::write_file(p, 5'000'000);
  cloud.set_chunk_bytes(Json(1000));
  auto id = run_task(upload_file_chunked(client, cfg, p, "m.wav", "audio/wav", 5'000'000, progress_into(rec), recording_options(rec)));
  auto chunks = cloud.requests_to("PUT", "/api/uploads/*/chunk");
  ASSERT_EQ(chunks.size(), 10u);
  EXPECT_EQ(chunks.front().body.size(), 524'288u);
  EXPECT_EQ(chunks.back().body.size(), 5'000'000u - 9 * 524'288u);
  EXPECT_EQ(test::sha256_hex(cloud.upload_data(id).value()), test::file_sha256_hex(p));
  EXPECT_EQ(rec->progress.size(), 10u);
}

TEST_F(Upload, ChunkRetriesWaitThenGoOnOrGiveUp) {
  auto p = dir / "m.wav";
  test::write_file(p, 5'000'000);
  // Chunks 0 and 1 go through; chunk 2 fails twice, so its bytes are sent a third time from mid-file.
  cloud.inject("PUT", "/api/uploads/*/chunk", {.delay_only = true, .times = 2});
  cloud.inject("PUT", "/api/uploads/*/chunk", {.status = 500, .body = R"({"error":"busy"})"});
  // Two drops make up one failed attempt: the 500 is followed by the 600 ms wait, both drops by
  // the 1200 ms wait, and the third attempt succeeds. A single drop would not be enough to fail an
  // attempt.
  cloud.inject("PUT", "/api/uploads/*/chunk", {.drop = true, .times = 2});
  auto id = run_task(
      upload_file_chunked(client, cfg, p, "m.wav", "audio/wav", 5'000'000, progress_into(rec), recording_options(rec)));
  EXPECT_EQ(rec->waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600), std::chrono::milliseconds(1200)}));
  // 5,000,000 bytes in chunks of 1,048,576 are five chunks, so the last index is 4.
  EXPECT_EQ(cloud.requests_to("PUT", "/api/uploads/*/chunk").back().query(), "index=4");
  EXPECT_EQ(cloud.requests_to("POST", "/api/uploads/*/complete").size(), 1u);
  EXPECT_EQ(test::sha256_hex(cloud.upload_data(id).value()), test::file_sha256_hex(p));

  cloud.clear_requests();
  rec->waits.clear();
  cloud.inject("PUT", "/api/uploads/*/chunk", {.status = 503, .body = "", .content_type = "", .times = 2});
  // The replies are 503, 503 and 429: three attempts with two waits between them. The error
  // carries the message of the last reply, and the upload is never completed.
  cloud.inject("PUT", "/api/uploads/*/chunk", {.status = 429, .body = R"({"message":"Slow down"})"});
  EXPECT_EQ(error_of([&] {
              run_task(upload_file_chunked(client, cfg, p, "m.wav", "audio/wav", 5'000'000, nullptr, recording_options(rec)));
            }),
            "Upload chunk 0 failed: Slow down");
  EXPECT_EQ(rec->waits.size(), 2u);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/uploads/*/complete").empty());

  // Six drops are three attempts of two each. The words after the prefix come from the transport,
  // so only the prefix is compared.
  cloud.inject("PUT", "/api/uploads/*/chunk", {.drop = true, .times = 6});
  auto msg = error_of([&] {
    run_task(upload_file_chunked(client, cfg, p, "m.wav", "audio/wav", 5'000'000, nullptr, recording_options(rec)));
  });
  EXPECT_EQ(msg.rfind("Upload chunk 0 network error: ", 0), 0u) << msg;
}

TEST_F(Upload, ChunkTimeOutIsItsOwn) {
  auto p = dir / "m.wav";
  test::write_file(p, 600'000);
  UploadOptions o = recording_options(rec);
  o.chunk_timeout = std::chrono::milliseconds(200);
  // Three attempts of 200 ms end after about 600 ms, as the waits between them are only recorded.
  // The limit of 1800 ms lies under the server's 2 s delay, so passing it shows that chunk_timeout
  // ended the attempts.
  cloud.inject("PUT", "/api/uploads/*/chunk", {.delay = std::chrono::seconds(2), .delay_only = true, .times = 3});
  auto t0 = std::chrono::steady_clock::now();
  auto msg = error_of([&] { run_task(upload_file_chunked(client, cfg, p, "m.wav", "audio/wav", 600'000, nullptr, o)); });
  EXPECT_EQ(msg.rfind("Upload chunk 0 network error: ", 0), 0u) << msg;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1800));
}

TEST_F(Upload, FailuresBeforeAndAroundTheChunks) {
  auto empty = dir / "empty.wav";
  test::write_file(empty, 0);
  EXPECT_EQ(error_of([&] { upload(empty); }), "Recording file is empty");
  EXPECT_EQ(error_of([&] { upload(dir / "missing.wav"); }), "Failed inspecting recording " + (dir / "missing.wav").string());
  // Both files are turned down before anything goes over the network.
  EXPECT_TRUE(cloud.requests().empty());

  auto big = dir / "big.wav";
  // Over the one-request limit, so each of the next four failures is met on the chunked road, one
  // step further along each time.
  test::write_file(big, 4'500'000);
  cloud.inject("POST", "/api/uploads/init", {.status = 200, .body = R"({"chunkBytes":1048576})"});
  EXPECT_EQ(error_of([&] { upload(big); }), "Server did not return an uploadId");
  cloud.inject("POST", "/api/uploads/init", {.drop = true});
  EXPECT_EQ(error_of([&] { upload(big); }), "Failed initializing chunked upload");
  cloud.inject("POST", "/api/uploads/*/complete", {.status = 409, .body = R"({"error":"Upload expired"})"});
  EXPECT_EQ(error_of([&] { upload(big); }), "Upload expired");
  cloud.inject("POST", "/api/transcribe", {.drop = true});
  EXPECT_EQ(error_of([&] { upload(big); }), "Meeting transcription failed");

  auto small = dir / "small.wav";
  test::write_file(small, 1000);
  cloud.inject("POST", "/api/transcribe", {.drop = true});
  EXPECT_EQ(error_of([&] { upload(small); }), "Meeting upload failed");
  // Comes last, since the steps above need the session token to get as far as their own failure.
  cfg.session_token.reset();
  EXPECT_EQ(error_of([&] { upload(small); }), "Sign in to Tovren Desktop first");
}

TEST_F(Upload, JsonLinesReply) {
  auto p = dir / "m.wav";
  test::write_file(p, 2000);
  // The fake now answers in JSON lines; the record must still be found in them, with the same id
  // in both places.
  cloud.set_transcribe_json_lines(true);
  auto r = upload(p, "Lines");
  EXPECT_EQ(r.title, "Lines");
  EXPECT_EQ(r.preview, "Transcribed meeting of 2000 bytes.");
  EXPECT_EQ(r.record["id"], r.transcript_id);
}

}  // namespace
}  // namespace tovren::api_client
