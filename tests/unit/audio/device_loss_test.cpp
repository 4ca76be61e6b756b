// A capture device that goes away while a capture runs: the engine closes the failed stream, records
// the time it is missing as silence, tells the user, and opens the device again when it is back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <fstream>
#include <thread>

#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "platform/fake/audio_fake.h"
#include "support/temp_dir.h"

namespace tovren::audio_engine {
namespace {

using namespace std::chrono_literals;
using platform::FakeAudio;
using platform::FakeAudioDevice;
using platform::SampleFormat;
using platform::StreamFormat;

constexpr StreamFormat kLossFormat{SampleFormat::F32, 1, 16000};

FakeAudioDevice loss_device(std::string id, std::string name) {
  FakeAudioDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.format = kLossFormat;
  return d;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool has_stream(FakeAudio& audio, const std::string& what) {
  const auto s = audio.started_stream_devices();
  return std::find(s.begin(), s.end(), what) != s.end();
}

struct LossFixture {
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::unique_ptr<AudioEngine> engine;
  test::TempDir dir;

  // Set: the engine's gaps and stalls are timed by `steady` alone, which moves only when advance() says.
  std::shared_ptr<std::atomic<std::int64_t>> steady;

  explicit LossFixture(bool own_clock = false) {
    if (own_clock) steady = std::make_shared<std::atomic<std::int64_t>>(0);
    audio->set_realtime(false);
    audio->set_inputs({loss_device("mic", "Desk Microphone")});
    audio->set_outputs({loss_device("spk", "Speakers")});
    audio->set_default_input("mic");
    audio->set_default_output("spk");
    AudioEngineOptions o;
    o.clock = [] { return std::uint64_t{1'700'000'000'000}; };  // loopback never counts as quiet
    if (steady) {
      o.steady_clock = [t = steady] {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1) + std::chrono::nanoseconds(t->load()));
      };
    }
    engine = std::make_unique<AudioEngine>(audio, o);
  }
  void advance(std::chrono::nanoseconds d) { *steady += d.count(); }
  void feed(const std::string& id, std::size_t n, float value) {
    std::vector<float> block(n, value);
    audio->deliver_block(id, std::span<const float>(block));
  }
  // The microphone is unplugged: it leaves the listing and its stream ends.
  void unplug_mic() {
    audio->set_inputs({});
    audio->set_default_input(std::nullopt);
    audio->lose_streams("mic", "device removed");
    audio->notify_device_change();
  }
  void plug_mic() {
    audio->set_inputs({loss_device("mic", "Desk Microphone")});
    audio->set_default_input("mic");
    audio->notify_device_change();
  }
};

std::vector<std::int16_t> read_frames(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out((bytes.size() - kWavHeaderBytes) / 2);
  std::memcpy(out.data(), bytes.data() + kWavHeaderBytes, out.size() * 2);
  return out;
}

TEST(DeviceLossTest, MeetingGoesOnThroughAnUnpluggedMicrophoneWithTheGapAsSilence) {
  LossFixture f;
  AudioEngine& e = *f.engine;
  const auto spool = f.dir / "spool";
  std::filesystem::create_directories(spool);
  const auto meta = e.start_meeting_capture(spool, "Gap", "Test", true, std::nullopt);
  ASSERT_TRUE(has_stream(*f.audio, "in:mic"));
  ASSERT_TRUE(has_stream(*f.audio, "loop:spk"));

  f.feed("spk", 8000, 0.5f);
  f.feed("mic", 8000, 0.25f);
  f.unplug_mic();
  ASSERT_TRUE(eventually([&] { return e.device_status().has_value(); }));
  EXPECT_EQ(*e.device_status(), "Microphone unavailable: recording silence until it is back");
  // The system audio of the gap keeps arriving and is drained against the silence, not held back.
  const auto gap_begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    f.feed("spk", 1600, 0.5f);
    std::this_thread::sleep_for(100ms);
  }
  f.plug_mic();
  ASSERT_TRUE(eventually([&] { return has_stream(*f.audio, "in:mic"); })) << "the microphone was not reopened";
  const double gap_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gap_begin).count();
  EXPECT_TRUE(eventually([&] { return !e.device_status().has_value(); }));
  f.feed("spk", 8000, 0.5f);
  f.feed("mic", 8000, -0.25f);
  ASSERT_TRUE(e.stop_meeting_capture().has_value());

  const auto frames = read_frames(audio_engine::spool_wav_path(spool, meta.session_id));
  const std::size_t n = frames.size() / 2;
  auto left = [&](std::size_t i) { return frames[2 * i]; };
  auto right = [&](std::size_t i) { return frames[2 * i + 1]; };
  // Before, during and after the gap, in that order, with the right channel carried throughout.
  ASSERT_GT(n, 16000u);
  EXPECT_EQ(left(0), 8192);
  EXPECT_EQ(left(7999), 8192);
  std::size_t silent = 0;
  std::size_t i = 8000;
  while (i < n && left(i) == 0) ++i, ++silent;
  EXPECT_NEAR(static_cast<double>(silent) / 16000.0, gap_seconds, 0.25) << "the gap is not as long as it lasted";
  ASSERT_LT(i, n) << "the microphone's audio after the gap is missing";
  EXPECT_EQ(left(i), -8192);
  std::size_t after = 0;
  while (i + after < n && left(i + after) == -8192) ++after;
  EXPECT_EQ(after, 8000u);
  std::size_t right_loud = 0;
  for (std::size_t k = 0; k < n; ++k) right_loud += right(k) == 16384;
  EXPECT_EQ(right_loud, 8000u + 16000u + 8000u) << "system audio was lost or duplicated around the gap";
}

TEST(DeviceLossTest, AMicrophoneThatStopsDeliveringIsMissingUntilItDeliversAgain) {
  // 10 ms blocks on the engine's own clock: 0.5 s of both streams, 3 s in which the microphone's stream
  // stays open but delivers nothing while the system audio goes on, then 0.5 s of both again.
  LossFixture f(true);
  AudioEngine& e = *f.engine;
  const auto spool = f.dir / "spool";
  std::filesystem::create_directories(spool);
  const auto meta = e.start_meeting_capture(spool, "Stall", "Test", true, std::nullopt);
  const auto built = f.audio->streams_built();
  auto step = [&](std::optional<float> mic, float sys) {
    f.feed("spk", 160, sys);
    if (mic) f.feed("mic", 160, *mic);
    f.advance(10ms);
  };
  for (int i = 0; i < 50; ++i) step(0.25f, 0.5f);
  for (int i = 0; i < 100; ++i) step(std::nullopt, 0.3f);
  EXPECT_FALSE(e.device_status().has_value()) << "one second of silence is not a stall yet";
  for (int i = 0; i < 10; ++i) step(std::nullopt, 0.3f);
  ASSERT_TRUE(eventually([&] { return e.device_status().has_value(); })) << "the stalled microphone went unnoticed";
  EXPECT_EQ(*e.device_status(), "Microphone unavailable: recording silence until it is back");
  for (int i = 0; i < 190; ++i) step(std::nullopt, 0.3f);
  for (int i = 0; i < 50; ++i) step(-0.25f, 0.7f);
  EXPECT_TRUE(eventually([&] { return !e.device_status().has_value(); })) << "the notice stayed after it delivered again";
  EXPECT_EQ(f.audio->streams_built(), built) << "the stalled stream was not kept";
  ASSERT_TRUE(e.stop_meeting_capture().has_value());

  // As long as the meeting (4 s), each stretch where it happened on both channels.
  const auto frames = read_frames(audio_engine::spool_wav_path(spool, meta.session_id));
  ASSERT_EQ(frames.size() / 2, 64000u);
  struct Run {
    std::size_t from, to;
    std::int16_t left, right;
  };
  for (const Run& r : {Run{0, 8000, 8192, 16384}, Run{8000, 56000, 0, 9830}, Run{56000, 64000, -8192, 22937}}) {
    std::size_t off = 0;
    for (std::size_t i = r.from; i < r.to; ++i) off += frames[2 * i] != r.left || frames[2 * i + 1] != r.right;
    EXPECT_EQ(off, 0u) << "frames " << r.from << ".." << r.to << " are not microphone " << r.left << ", system "
                       << r.right;
  }
}

TEST(DeviceLossTest, DictationWhileTheMicrophoneIsMissingFailsClearlyAndWorksOnceItIsBack) {
  // Both on its own and while a meeting keeps the loopback open without a microphone.
  for (const bool meeting : {false, true}) {
    SCOPED_TRACE(meeting ? "during a meeting" : "alone");
    LossFixture f;
    AudioEngine& e = *f.engine;
    const auto spool = f.dir / "spool";
    std::filesystem::create_directories(spool);
    if (meeting) e.start_meeting_capture(spool, "M", "Test", true, std::nullopt);
    f.unplug_mic();
    if (meeting) {
      ASSERT_TRUE(eventually([&] { return e.device_status().has_value(); }));
    }
    try {
      e.start_dictation_capture(std::nullopt);
      ADD_FAILURE() << "a dictation started without a microphone";
    } catch (const Error& err) {
      EXPECT_STREQ(err.what(), "No microphone input device detected");
    }
    EXPECT_FALSE(e.dictation_capturing);
    EXPECT_EQ(has_stream(*f.audio, "loop:spk"), meeting) << "the failed dictation closed the meeting's capture";

    f.plug_mic();
    if (meeting) {
      ASSERT_TRUE(eventually([&] { return has_stream(*f.audio, "in:mic"); }));
    }
    e.start_dictation_capture(std::nullopt);
    f.feed("mic", 4000, 0.25f);
    const auto wav = e.take_dictation_wav();
    ASSERT_TRUE(wav.has_value());
    EXPECT_GE(wav->size(), kWavHeaderBytes + 8000);
    if (meeting) e.discard_meeting_capture(spool);
  }
}

TEST(DeviceLossTest, LoopbackFollowsTheDefaultOutputAndComesBackAfterItsDeviceEnds) {
  LossFixture f;
  AudioEngine& e = *f.engine;
  const auto spool = f.dir / "spool";
  std::filesystem::create_directories(spool);
  e.start_meeting_capture(spool, "M", "Test", true, std::nullopt);
  ASSERT_TRUE(has_stream(*f.audio, "loop:spk"));

  // A headset plugged in becomes the default output: it is recorded, once, as the primary.
  f.audio->set_outputs({loss_device("spk", "Speakers"), loss_device("hs", "USB Headset")});
  f.audio->set_default_output("hs");
  f.audio->notify_device_change();
  ASSERT_TRUE(eventually([&] { return has_stream(*f.audio, "loop:hs") && !has_stream(*f.audio, "loop:spk"); }));
  EXPECT_EQ(f.audio->open_stream_count(), 2u);

  // Its stream ends (the sound server dropped it) while the device stays: it is opened again.
  const auto built = f.audio->streams_built();
  f.audio->lose_streams("hs", "connection lost");
  ASSERT_TRUE(eventually([&] { return f.audio->streams_built() > built && has_stream(*f.audio, "loop:hs"); }));
  // The stream runs before the engine has looked at every output and marks the loopback active again.
  EXPECT_TRUE(eventually([&] { return e.loopback_active.load(); }));
  EXPECT_TRUE(has_stream(*f.audio, "in:mic"));
  e.discard_meeting_capture(spool);
  EXPECT_TRUE(eventually([&] { return f.audio->open_stream_count() == 0; }));
  EXPECT_FALSE(e.device_status().has_value());
}

}  // namespace
}  // namespace tovren::audio_engine
