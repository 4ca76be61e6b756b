// Reading a growing spool file: whole frames from an offset, and WAV chunks with their voiced test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "app_core/app_state.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "meeting_flow/live_sync.h"
#include "base/async.h"
#include "base/runtime.h"
#include "meeting_flow/spool_read.h"
#include "platform/fake/audio_fake.h"
#include "support/flaky_disk.h"
#include "support/temp_dir.h"

namespace tovren::meeting_flow {
namespace {

// Little-endian stereo frames.
std::vector<std::uint8_t> frames(const std::vector<std::pair<std::int16_t, std::int16_t>>& lr) {
  std::vector<std::uint8_t> out;
  for (auto [l, r] : lr) {
    for (std::int16_t s : {l, r}) {
      auto u = static_cast<std::uint16_t>(s);
      out.push_back(static_cast<std::uint8_t>(u & 0xff));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return out;
}

std::vector<std::uint8_t> constant(std::size_t n_frames, std::int16_t l, std::int16_t r) {
  return frames(std::vector<std::pair<std::int16_t, std::int16_t>>(n_frames, {l, r}));
}

// A spool file as the writer leaves it mid-recording: a header whose sizes may lag, then the audio.
void write_spool(const std::filesystem::path& dir, const std::string& id, const std::vector<std::uint8_t>& pcm) {
  auto header = audio_engine::wav_header(0, 16000, 2);
  std::ofstream out(audio_engine::spool_wav_path(dir, id), std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), 44);
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
}

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

TEST(OpenSpoolWav, ReadsWholeFramesFromTheFlooredOffset) {
  test::TempDir dir;
  auto pcm = numbered(1002);  // 250 frames and two stray bytes of a frame still being written
  write_spool(dir.path(), "mtg_a", pcm);
  struct Case {
    std::uint64_t offset, max;
    std::uint64_t begin, count;
  } cases[] = {
      {0, 32000, 0, 1000},   // everything whole, the partial frame left for later
      {6, 32000, 4, 996},    // offset floored to a frame
      {0, 10, 0, 8},         // the maximum floored to whole frames
      {0, 0, 0, 4},          // at least one frame
      {996, 100, 996, 4},
      {1000, 100, 1000, 0},  // only a partial frame left
      {5000, 100, 5000, 0},  // past the end
  };
  for (const auto& c : cases) {
    SpoolRead r = open_spool_wav(dir.path(), "mtg_a", c.offset, c.max);
    ASSERT_EQ(r.bytes.size(), c.count) << c.offset << "/" << c.max;
    EXPECT_EQ(r.new_offset, c.begin + c.count);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), pcm.begin() + static_cast<std::ptrdiff_t>(c.begin)));
  }
}

TEST(OpenSpoolWav, MissingFileNamesItsPath) {
  test::TempDir dir;
  const std::string path = audio_engine::spool_wav_path(dir.path(), "mtg_none").string();
  for (auto read : {+[](const std::filesystem::path& d) { open_spool_wav(d, "mtg_none", 0, 100); },
                    +[](const std::filesystem::path& d) { read_spool_chunk_wav(d, "mtg_none", 0); }}) {
    try {
      read(dir.path());
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed opening active spool WAV " + path);
    }
  }
}

TEST(SpoolChunk, WavHeaderSizesMatchTheAudioRead) {
  test::TempDir dir;
  auto pcm = numbered(64000 * 3 + 2);
  write_spool(dir.path(), "mtg_b", pcm);
  SpoolChunk c = read_spool_chunk_wav(dir.path(), "mtg_b", 64001);
  const std::uint32_t n = 64000 * 2;
  ASSERT_EQ(c.wav.size(), 44u + n);
  auto le32 = [&](std::size_t at) {
    return std::uint32_t(c.wav[at]) | std::uint32_t(c.wav[at + 1]) << 8 | std::uint32_t(c.wav[at + 2]) << 16 |
           std::uint32_t(c.wav[at + 3]) << 24;
  };
  EXPECT_EQ(std::memcmp(c.wav.data(), "RIFF", 4), 0);
  EXPECT_EQ(le32(4), n + 36);
  EXPECT_EQ(le32(24), 16000u);                    // sample rate
  EXPECT_EQ(c.wav[22], 2);                        // channels
  EXPECT_EQ(le32(40), n);                         // data size
  EXPECT_TRUE(std::equal(c.wav.begin() + 44, c.wav.end(), pcm.begin() + 64000));
  EXPECT_EQ(c.new_offset, 64000u + n);
  EXPECT_DOUBLE_EQ(c.offset_seconds, 1.0);

  SpoolChunk empty = read_spool_chunk_wav(dir.path(), "mtg_b", 64000 * 3);
  EXPECT_TRUE(empty.wav.empty());
  EXPECT_EQ(empty.new_offset, 64000u * 3);
  EXPECT_FALSE(empty.voiced);
}

TEST(SpoolChunk, VoicedWhenOneTenthSecondBlockReachesTheLevelOnEitherChannel) {
  // 0.008 of full scale is 262.144 in samples: a constant 263 is above, 262 below.
  const std::size_t block = 1600;  // frames in 0.1 s
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pcm;
    bool voiced;
  } cases[] = {
      {"silence", constant(block * 10, 0, 0), false},
      {"just below on both", constant(block * 10, 262, -262), false},
      {"left at the level", constant(block, 263, 0), true},
      {"right only, negative", constant(block, 0, -263), true},
      {"one loud block among quiet ones",
       [&] {
         auto v = constant(block * 5, 10, 10);
         auto loud = constant(block, 2000, 0);
         v.insert(v.begin() + static_cast<std::ptrdiff_t>(block * 4 * 2), loud.begin(), loud.end());
         return v;
       }(),
       true},
      // The same energy spread over two blocks stays below the level in each of them.
      {"loud half block split over two blocks",
       [&] {
         auto v = constant(block / 2 * 3, 0, 0);
         auto part = constant(block / 2, 300, 0);
         v.insert(v.begin() + static_cast<std::ptrdiff_t>(block / 4 * 3 * 4), part.begin(), part.end());
         return v;
       }(),
       false},
      {"short last block counts", [&] {
         auto v = constant(block, 0, 0);
         auto tail = constant(10, 5000, 5000);
         v.insert(v.end(), tail.begin(), tail.end());
         return v;
       }(),
       true},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(pcm_stereo_voiced(c.pcm.data(), c.pcm.size()), c.voiced) << c.name;
    write_spool(dir.path(), "mtg_v", c.pcm);
    EXPECT_EQ(read_spool_chunk_wav(dir.path(), "mtg_v", 0).voiced, c.voiced) << c.name;
  }
}

TEST(RetrospectivePatches, OnlyALongerListReplacesTheDocument) {
  struct Case {
    Json fetched, document;
    bool replace;
  } cases[] = {
      {Json{{"retrospectivePatches", {1}}}, Json::object(), true},
      {Json{{"retrospectivePatches", {1}}}, Json{{"retrospectivePatches", "x"}}, true},
      {Json{{"retrospectivePatches", {1}}}, Json{{"retrospectivePatches", {1}}}, false},
      {Json{{"retrospectivePatches", Json::array()}}, Json::object(), false},
      {Json{{"retrospectivePatches", 3}}, Json::object(), false},
      {Json::object(), Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_more_retrospective_patches(c.fetched, c.document), c.replace) << c.fetched;
}

// A write the full disk cut short leaves its first bytes in the file until the spool writer cuts them back,
// and the next frames are written in their place. A live read at that moment takes only what the writer
// holds for good, so it never sends bytes that are not the recording's (and then skips the ones that are).
TEST(ReadSpool, TakesOnlyWhatTheSpoolWriterSettled) {
  test::TempDir dir;
  auto audio = std::make_shared<platform::FakeAudio>();
  audio->set_realtime(false);
  platform::FakeAudioDevice mic;
  mic.id = "mic";
  mic.name = "Desk Microphone";
  mic.format = {platform::SampleFormat::F32, 1, 16000};
  audio->set_inputs({mic});
  audio->set_default_input("mic");
  auto state = std::make_shared<app_core::AppState>();
  state->spool_dir = dir.path();
  state->runtime = Runtime::create(1, 1);
  state->audio_engine = std::make_shared<audio_engine::AudioEngine>(audio);
  audio_engine::AudioEngine& e = *state->audio_engine;
  test::FlakyDisk disk;
  e.set_spool_file_ops(disk.ops());
  auto drain = [&](float value) {  // one drain: 0.5 s, 32000 bytes of stereo frames
    const std::vector<float> block(8000, value);
    audio->deliver_block("mic", std::span<const float>(block));
  };
  auto wait_for = [](auto pred) {
    for (int i = 0; i < 600 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
  };
  const auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
  const auto wav = audio_engine::spool_wav_path(dir.path(), meta.session_id);
  drain(0.25f);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::file_size(wav) == 44u + 32000u; }));

  std::uintmax_t length_then = 0;
  std::optional<SpoolRead> read_then;
  disk.on_filled = [&] {
    length_then = std::filesystem::file_size(wav);
    read_then = block_on(*state->runtime, read_spool(state, meta.session_id, 0, 1u << 20));
  };
  disk.fills_up = true;
  drain(0.5f);  // half of it reaches the file for a moment, then the write fails
  ASSERT_TRUE(wait_for([&] { return e.spool_write_loss().lost_bytes > 0; }));
  disk.full = false;
  drain(-0.25f);  // lands where the cut bytes were
  ASSERT_TRUE(wait_for([&] { return std::filesystem::file_size(wav) == 44u + 64000u; }));
  ASSERT_TRUE(e.stop_meeting_capture().has_value());

  EXPECT_EQ(length_then, 44u + 32000u + 16000u) << "the cut write's bytes were not in the file";
  ASSERT_TRUE(read_then.has_value());
  EXPECT_EQ(read_then->new_offset, 32000u) << "the read went past what the writer settled";
  const SpoolRead all = open_spool_wav(dir.path(), meta.session_id, 0, 1u << 20);
  ASSERT_EQ(all.bytes.size(), 64000u);
  EXPECT_TRUE(std::equal(read_then->bytes.begin(), read_then->bytes.end(), all.bytes.begin()));
  state->runtime->shutdown();
}

}  // namespace
}  // namespace tovren::meeting_flow
