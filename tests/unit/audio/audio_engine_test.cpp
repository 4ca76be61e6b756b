#include "audio_engine/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "audio_engine/spool.h"
#include "platform/fake/audio_fake.h"
#include "support/flaky_disk.h"
#include "support/temp_dir.h"

namespace tovren::audio_engine {
namespace {

using platform::FakeAudio;
using platform::FakeAudioDevice;
using platform::SampleFormat;
using platform::StreamFormat;

constexpr StreamFormat kMono16k{SampleFormat::F32, 1, 16000};

FakeAudioDevice device(std::string id, std::optional<std::string> name, StreamFormat fmt = kMono16k) {
  FakeAudioDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.format = fmt;
  return d;
}

struct Fixture {
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::uint64_t now = 1'700'000'000'000;
  std::unique_ptr<AudioEngine> engine;

  Fixture() {
    audio->set_realtime(false);
    audio->set_inputs({device("mic", "Desk Microphone")});
    audio->set_outputs({device("spk", "Speakers")});
    audio->set_default_input("mic");
    audio->set_default_output("spk");
  }
  AudioEngine& make(std::chrono::milliseconds start_timeout = std::chrono::milliseconds(5000)) {
    AudioEngineOptions o;
    o.clock = [this] { return now; };
    // These tests hand blocks over at no pace of their own: with time standing still a microphone is
    // never taken for one that stopped delivering.
    o.steady_clock = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
    o.start_timeout = start_timeout;
    engine = std::make_unique<AudioEngine>(audio, o);
    return *engine;
  }
  // `n` samples of `value` into every started stream of `id` (16 kHz mono float: no resampling).
  void feed(const std::string& id, std::size_t n, float value) {
    std::vector<float> block(n, value);
    audio->deliver_block(id, std::span<const float>(block));
  }
};

std::vector<std::int16_t> read_wav_samples(const std::filesystem::path& path, std::uint16_t* channels = nullptr) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), kWavHeaderBytes);
  if (channels) *channels = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[22]) | bytes[23] << 8);
  std::vector<std::int16_t> out((bytes.size() - kWavHeaderBytes) / 2);
  std::memcpy(out.data(), bytes.data() + kWavHeaderBytes, out.size() * 2);
  return out;
}

TEST(AudioEngineTest, MicrophoneChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> request;
    bool listing_fails;
    bool has_default;
    std::string expect_stream;  // empty: the start fails
  };
  const Case cases[] = {
      {"no request", std::nullopt, false, true, "in:builtin"},
      {"default with blanks", "  default ", false, true, "in:builtin"},
      {"Default is a name to search", "Default", false, true, "in:builtin"},
      {"usb: first match in any case", "usb", false, true, "in:usb1"},
      {"upper-case request", "OTHER", false, true, "in:usb2"},
      {"no match falls back", "nothing", false, true, "in:builtin"},
      {"failed listing falls back", "usb", true, true, "in:builtin"},
      {"no default, match", "usb", false, false, "in:usb1"},
      {"no default, no match", "nothing", false, false, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.audio->set_inputs({device("unnamed", std::nullopt), device("builtin", "Built-in Audio"),
                         device("usb1", "USB Headset Mic"), device("usb2", "usb Other")});
    f.audio->set_default_input(c.has_default ? std::optional<std::string>("builtin") : std::nullopt);
    auto& e = f.make();
    f.audio->set_listing_fails(c.listing_fails);
    if (c.expect_stream.empty()) {
      try {
        e.start_dictation_capture(c.request);
        ADD_FAILURE() << c.name;
      } catch (const Error& err) {
        EXPECT_STREQ(err.what(), "No microphone input device detected") << c.name;
      }
      EXPECT_FALSE(e.dictation_capturing) << c.name;
      continue;
    }
    e.start_dictation_capture(c.request);
    EXPECT_EQ(f.audio->started_stream_devices(), std::vector<std::string>{c.expect_stream}) << c.name;
    e.cancel_dictation_capture();
  }
}

TEST(AudioEngineTest, MicrophoneFailuresAreClearErrors) {
  struct Case {
    const char* name;
    FakeAudioDevice mic;
    std::string error;
  };
  auto with = [](auto change) {
    FakeAudioDevice d = device("mic", "Desk Microphone");
    change(d);
    return d;
  };
  const Case cases[] = {
      {"U8", with([](auto& d) { d.format.format = SampleFormat::U8; }),
       "Unsupported audio hardware sample format: U8"},
      {"F64", with([](auto& d) { d.format.format = SampleFormat::F64; }),
       "Unsupported audio hardware sample format: F64"},
      {"absurd rate", with([](auto& d) { d.format.sample_rate = 50'000'000; }),
       "Unsupported audio sample rate: 50000000 Hz"},
      {"rate 0", with([](auto& d) { d.format.sample_rate = 0; }), "Unsupported audio sample rate: 0 Hz"},
      {"format query", with([](auto& d) { d.fail_format = true; }), "Fake device format query failed"},
      {"build", with([](auto& d) { d.fail_build = true; }), "Fake device refused the stream"},
      {"start", with([](auto& d) { d.fail_start = true; }), "Fake device refused to start"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.audio->set_inputs({c.mic});
    auto& e = f.make();
    try {
      e.start_dictation_capture(std::nullopt);
      ADD_FAILURE() << c.name;
    } catch (const Error& err) {
      EXPECT_EQ(err.what(), c.error) << c.name;
    }
    EXPECT_EQ(f.audio->open_stream_count(), 0u) << c.name;
    EXPECT_FALSE(e.loopback_active) << c.name;
  }
}

TEST(AudioEngineTest, DictationTakeNeeds2400Samples) {
  for (std::size_t n : {2399u, 2400u}) {
    Fixture f;
    auto& e = f.make();
    e.start_dictation_capture(std::nullopt);
    EXPECT_TRUE(e.dictation_capturing);
    f.feed("mic", n, 0.5f);
    auto wav = e.take_dictation_wav();
    EXPECT_FALSE(e.dictation_capturing);
    if (n == 2399) {
      EXPECT_FALSE(wav.has_value());
    } else {
      ASSERT_TRUE(wav.has_value());
      EXPECT_EQ(wav->size(), 44u + 4800u);
      EXPECT_EQ((*wav)[22], 1);  // mono
      EXPECT_EQ(static_cast<std::int16_t>((*wav)[44] | (*wav)[45] << 8), 16384);
    }
    // The microphone is released once the dictation is over.
    for (int i = 0; i < 200 && f.audio->open_stream_count() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(f.audio->open_stream_count(), 0u);
  }
}

TEST(AudioEngineTest, NonFiniteSamplesBecomeSilence) {
  Fixture f;
  auto& e = f.make();
  e.start_dictation_capture(std::nullopt);
  std::vector<float> block(2400, 0.25f);
  block[0] = std::numeric_limits<float>::quiet_NaN();
  block[1] = std::numeric_limits<float>::infinity();
  f.audio->deliver_block("mic", std::span<const float>(block));
  auto wav = e.take_dictation_wav();
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ((*wav)[44], 0);
  EXPECT_EQ((*wav)[46], 0);
  EXPECT_EQ(static_cast<std::int16_t>((*wav)[48] | (*wav)[49] << 8), 8192);
}

TEST(AudioEngineTest, PreRollOpensADictationStartedWhileTheMicrophoneIsOpen) {
  Fixture f;
  auto& e = f.make();
  e.start_meter_test(std::nullopt);
  f.feed("mic", 16000, 0.25f);  // 1 s; the ring keeps the last 600 ms
  const auto built = f.audio->streams_built();
  e.start_dictation_capture(std::nullopt);
  EXPECT_EQ(f.audio->streams_built(), built);  // no reopen
  f.feed("mic", 3200, 0.5f);
  auto wav = e.take_dictation_wav();
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->size(), 44u + 2u * (9600 + 3200));
  auto sample = [&](std::size_t i) { return static_cast<std::int16_t>((*wav)[44 + 2 * i] | (*wav)[45 + 2 * i] << 8); };
  EXPECT_EQ(sample(0), 8192);
  EXPECT_EQ(sample(9599), 8192);
  EXPECT_EQ(sample(9600), 16384);
  // The meter test still holds the microphone: the dictation's end did not close it.
  EXPECT_GT(f.audio->open_stream_count(), 0u);
  e.stop_meter_test();
  for (int i = 0; i < 200 && f.audio->open_stream_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.audio->open_stream_count(), 0u);
}

TEST(AudioEngineTest, MeetingRecordsBothChannelsIntoTheSpool) {
  test::TempDir dir;
  Fixture f;
  auto& e = f.make();
  f.feed("mic", 1600, 0.0f);  // nothing is open yet: ignored
  auto meta = e.start_meeting_capture(dir.path(), "Standup", "Zoom", true, std::nullopt);
  EXPECT_TRUE(e.meeting_recording);
  EXPECT_TRUE(e.loopback_active);
  EXPECT_FALSE(e.system_audio_unavailable);
  EXPECT_EQ(meta.status, audio_engine::SpoolStatus::Recording);
  EXPECT_EQ(e.recording_session_id(), meta.session_id);
  for (int i = 0; i < 130; ++i) {  // 1.3 s in 10 ms blocks, loopback first
    f.feed("spk", 160, -0.25f);
    f.feed("mic", 160, 0.25f);
  }
  auto done = e.stop_meeting_capture();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, audio_engine::SpoolStatus::PendingUpload);
  EXPECT_FALSE(e.meeting_recording);
  std::uint16_t channels = 0;
  const auto samples = read_wav_samples(audio_engine::spool_wav_path(dir.path(), meta.session_id), &channels);
  EXPECT_EQ(channels, 2);
  ASSERT_EQ(samples.size(), 2u * 130 * 160);  // every block, the last ones from the final drain
  std::size_t bad = 0;
  for (std::size_t i = 0; i < samples.size(); i += 2) bad += samples[i] != 8192 || samples[i + 1] != -8192;
  EXPECT_EQ(bad, 0u);
  EXPECT_FALSE(e.stop_meeting_capture().has_value());  // nothing open any more
}

TEST(AudioEngineTest, StoppingWhileTheMicrophoneDrainsLosesNothing) {
  // A capture thread keeps delivering while the meeting stops: every block delivered before the stop
  // began, drained or not, must be in the finished file, in order.
  test::TempDir dir;
  Fixture f;
  auto& e = f.make();
  for (int round = 0; round < 10; ++round) {
    auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
    std::atomic<std::size_t> delivered{0};
    std::atomic<bool> run{true};
    std::thread feeder([&] {
      std::vector<float> block(800, 0.25f);
      while (run) {
        f.audio->deliver_block("mic", std::span<const float>(block));
        delivered += block.size();
      }
    });
    while (delivered < 8000u * static_cast<std::size_t>(3 + round % 3)) std::this_thread::yield();
    const std::size_t before_stop = delivered;
    auto done = e.stop_meeting_capture();
    run = false;
    feeder.join();
    ASSERT_TRUE(done.has_value());
    const auto samples = read_wav_samples(audio_engine::spool_wav_path(dir.path(), meta.session_id));
    EXPECT_GE(samples.size() / 2, before_stop) << "round " << round;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2) bad += samples[i] != 8192;
    EXPECT_EQ(bad, 0u) << "round " << round;
  }
}

TEST(AudioEngineTest, SpoolHeaderFollowsTheRecordingWhileItRuns) {
  // A crash must leave a playable file: while the meeting records, the header's size fields are
  // rewritten (and the file forced to disk) as every 128 KiB of frames reach the file.
  test::TempDir dir;
  Fixture f;
  auto& e = f.make();
  auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
  for (int i = 0; i < 300; ++i) f.feed("mic", 160, 0.25f);  // 48000 frames, 192000 bytes: 5 drains
  const auto path = audio_engine::spool_wav_path(dir.path(), meta.session_id);
  auto header_data_bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[44] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    return static_cast<std::uint32_t>(h[40] | h[41] << 8 | h[42] << 16 | static_cast<std::uint32_t>(h[43]) << 24);
  };
  std::uint32_t seen = 0;
  for (int i = 0; i < 500 && seen < 131072; ++i) {
    seen = header_data_bytes();
    if (seen < 131072) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(seen, 131072u);
  EXPECT_LE(seen, std::filesystem::file_size(path) - kWavHeaderBytes);  // never more than was written
  ASSERT_TRUE(e.stop_meeting_capture().has_value());
  EXPECT_EQ(header_data_bytes(), 2u * 300 * 160 * 2);
}

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return f();
}

TEST(AudioEngineTest, AFailedHeaderRefreshIsRetriedOnTheNextAppend) {
  // A power cut must not cost more than the refresh interval: when a refresh does not reach the disk,
  // the next append asks for another instead of waiting for a further 128 KiB.
  test::TempDir dir;
  test::FlakyDisk disk;
  disk.sync_failures = 1;
  Fixture f;
  auto& e = f.make();
  e.set_spool_file_ops(disk.ops());
  const auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
  for (int i = 0; i < 250; ++i) f.feed("mic", 160, 0.25f);  // five drains of 32000 bytes: the fifth asks
  ASSERT_TRUE(wait_for([&] { return disk.syncs >= 1; }));
  // Two drains more, together far from the next 128 KiB (the failure may be booked just after the first).
  const auto wav = audio_engine::spool_wav_path(dir.path(), meta.session_id);
  for (int i = 0; i < 50; ++i) f.feed("mic", 160, 0.25f);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::file_size(wav) == 44u + 192000u; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 50; ++i) f.feed("mic", 160, 0.25f);
  EXPECT_TRUE(wait_for([&] { return disk.syncs >= 2; }));
  const auto sizes = disk.header_data_sizes();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 160000u);
  EXPECT_TRUE(sizes[1] == 192000u || sizes[1] == 224000u) << sizes[1];
  ASSERT_TRUE(e.stop_meeting_capture().has_value());
}

TEST(AudioEngineTest, AHeaderRefreshThatFailsAtTheStopLosesNoAudio) {
  // The stop's last append crosses the refresh interval and its sync fails: the audio is in the file,
  // so nothing is booked as lost, and the finish writes the header.
  test::TempDir dir;
  test::FlakyDisk disk;
  Fixture f;
  auto& e = f.make();
  e.set_spool_file_ops(disk.ops());
  const auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
  for (int i = 0; i < 249; ++i) f.feed("mic", 160, 0.25f);  // four drains (128000 bytes) and 31360 bytes held
  disk.sync_failures = 1;
  ASSERT_TRUE(e.stop_meeting_capture().has_value());
  EXPECT_EQ(disk.syncs, 2);  // the stop's refresh, which failed, and the finish's
  const SpoolWriteLoss loss = e.spool_write_loss();
  EXPECT_EQ(loss.lost_bytes, 0u);
  EXPECT_EQ(loss.outages, 0u);
  EXPECT_EQ(read_wav_samples(audio_engine::spool_wav_path(dir.path(), meta.session_id)).size(), 2u * 249 * 160);
  EXPECT_EQ(disk.header_data_sizes().back(), 4u * 249 * 160);
}

TEST(AudioEngineTest, AppendsThatFailForAWhileAreReportedOncePerOutage) {
  // A full disk: the appends during the outage are lost and counted, the ones after it land right after
  // the audio before it, the listener hears of each outage's start and end, and the log gets one line
  // per outage with the bytes it cost.
  test::TempDir dir;
  test::FlakyDisk disk;
  Fixture f;
  auto& e = f.make();
  e.set_spool_file_ops(disk.ops());
  std::mutex m;
  std::vector<SpoolWriteLoss> heard;
  e.set_spool_outage_listener([&](const SpoolWriteLoss& l) {
    std::lock_guard<std::mutex> g(m);
    heard.push_back(l);
  });
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
  spdlog::default_logger()->sinks().push_back(sink);
  auto heard_count = [&] {
    std::lock_guard<std::mutex> g(m);
    return heard.size();
  };
  auto drains = [&](int n, float value) {
    for (int i = 0; i < 50 * n; ++i) f.feed("mic", 160, value);
  };

  auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
  const auto wav = audio_engine::spool_wav_path(dir.path(), meta.session_id);
  drains(2, 0.25f);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::file_size(wav) == 44u + 64000u; }));
  for (int outage = 0; outage < 2; ++outage) {
    disk.full = true;
    drains(3, 0.5f);  // lost
    ASSERT_TRUE(wait_for([&] { return e.spool_write_loss().lost_bytes == (outage + 1) * 96000u; }));
    // The listener hears of the outage after the loss is booked, from the writer's thread: wait for it.
    // Its one call per outage start shows in the end-of-outage wait below, which wants the very next count.
    EXPECT_TRUE(wait_for([&] { return heard_count() == 2u * outage + 1; })) << heard_count();
    disk.full = false;
    drains(1, 0.25f);  // lands
    ASSERT_TRUE(wait_for([&] { return heard_count() == 2u * outage + 2; }));
  }
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(heard[0].ongoing);
    EXPECT_EQ(heard[0].last_error, std::string(std::strerror(ENOSPC)) + " (os error 28)");
    EXPECT_FALSE(heard[1].ongoing);
    EXPECT_EQ(heard[3].outages, 2u);
  }
  // An outage the stop ends is logged then.
  disk.full = true;
  drains(1, 0.5f);
  ASSERT_TRUE(wait_for([&] { return e.spool_write_loss().lost_bytes == 7u * 32000u; }));
  ASSERT_TRUE(e.stop_meeting_capture().has_value());
  const SpoolWriteLoss loss = e.spool_write_loss();
  EXPECT_EQ(loss.lost_bytes, 7u * 32000u);
  EXPECT_EQ(loss.outages, 3u);
  EXPECT_FALSE(loss.ongoing);

  const auto samples = read_wav_samples(wav);
  EXPECT_EQ(samples.size(), 4u * 16000u);  // two drains before, one after each outage
  std::size_t bad = 0;
  for (std::size_t i = 0; i < samples.size(); i += 2) bad += samples[i] != 8192;
  EXPECT_EQ(bad, 0u);

  std::vector<std::string> lines;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("Meeting spool append failed") != std::string::npos) lines.push_back(line);
  }
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("96000 bytes of audio lost"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("32000 bytes of audio lost until the recording stopped"), std::string::npos) << lines[2];
}

TEST(AudioEngineTest, MeetingStartsWithThePreRollOnTheLeft) {
  test::TempDir dir;
  Fixture f;
  auto& e = f.make();
  e.start_meter_test(std::nullopt);
  f.feed("mic", 4000, 0.5f);
  auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
  e.stop_meter_test();
  auto done = e.stop_meeting_capture();
  ASSERT_TRUE(done.has_value());
  const auto samples = read_wav_samples(audio_engine::spool_wav_path(dir.path(), meta.session_id));
  ASSERT_EQ(samples.size(), 8000u);
  EXPECT_EQ(samples[0], 16384);
  EXPECT_EQ(samples[1], 0);
}

TEST(AudioEngineTest, DiscardAndFailedStartLeaveNoFiles) {
  test::TempDir dir;
  {
    Fixture f;
    auto& e = f.make();
    auto meta = e.start_meeting_capture(dir.path(), "t", "p", true, std::nullopt);
    f.feed("mic", 9000, 0.1f);
    e.discard_meeting_capture(dir.path());
    EXPECT_FALSE(e.meeting_recording);
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(dir.path(), meta.session_id)));
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_meta_path(dir.path(), meta.session_id)));
  }
  {
    Fixture f;
    f.audio->set_default_input(std::nullopt);
    f.audio->set_inputs({});
    auto& e = f.make();
    EXPECT_THROW(e.start_meeting_capture(dir.path(), "t", "p", true, std::nullopt), Error);
    EXPECT_FALSE(e.meeting_recording);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AudioEngineTest, OverlappingDictationAndMeetingKeepEachOthersCapture) {
  test::TempDir dir;
  Fixture f;
  auto& e = f.make();
  // A dictation (microphone only), then a meeting with loopback: the streams are reopened with loopback.
  e.start_dictation_capture(std::nullopt);
  auto meta = e.start_meeting_capture(dir.path(), "t", "p", true, std::nullopt);
  EXPECT_EQ(f.audio->started_stream_devices(), (std::vector<std::string>{"in:mic", "loop:spk"}));
  f.feed("mic", 2400, 0.5f);  // the dictation gets blocks of the new stream
  EXPECT_TRUE(e.take_dictation_wav().has_value());
  // The dictation's end did not stop the meeting's streams.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.audio->open_stream_count(), 2u);

  // A dictation during the meeting keeps the streams and answers at once.
  const auto built = f.audio->streams_built();
  e.start_dictation_capture(std::nullopt);
  EXPECT_EQ(f.audio->streams_built(), built);
  ASSERT_TRUE(e.stop_meeting_capture().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.audio->open_stream_count(), 2u);  // the dictation still records
  f.feed("mic", 2400, 0.5f);
  EXPECT_TRUE(e.take_dictation_wav().has_value());
  for (int i = 0; i < 200 && f.audio->open_stream_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.audio->open_stream_count(), 0u);
  static_cast<void>(meta);
}

TEST(AudioEngineTest, TheMeterTestNeverAddsSystemAudioToAMicrophoneOnlyMeeting) {
  // Whichever comes first, the level check's loopback stays out of a meeting that records the microphone
  // only, and the meeting's microphone stream is not reopened under it.
  for (const bool meter_first : {false, true}) {
    test::TempDir dir;
    Fixture f;
    auto& e = f.make();
    if (meter_first) e.start_meter_test(std::nullopt);
    auto meta = e.start_meeting_capture(dir.path(), "t", "p", false, std::nullopt);
    if (!meter_first) e.start_meter_test(std::nullopt);
    EXPECT_EQ(f.audio->streams_built(), meter_first ? 2u : 1u) << meter_first;
    for (int i = 0; i < 100; ++i) {
      f.feed("spk", 160, -0.25f);
      f.feed("mic", 160, 0.25f);
    }
    e.stop_meter_test();
    ASSERT_TRUE(e.stop_meeting_capture().has_value());
    const auto samples = read_wav_samples(audio_engine::spool_wav_path(dir.path(), meta.session_id));
    ASSERT_EQ(samples.size(), 2u * 100 * 160) << meter_first;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2) bad += samples[i] != 8192 || samples[i + 1] != 0;
    EXPECT_EQ(bad, 0u) << meter_first;
  }
}

TEST(AudioEngineTest, LoopbackDeviceChoice) {
  struct Case {
    const char* name;
    std::vector<FakeAudioDevice> outputs;
    std::optional<std::string> default_output;
    std::vector<std::string> expect;
    bool loopback;
  };
  auto failing = [] {
    auto d = device("spk", "Speakers");
    d.fail_build = true;
    return d;
  };
  const Case cases[] = {
      {"no output at all", {}, std::nullopt, {"in:mic"}, false},
      {"default only", {device("spk", "Speakers")}, "spk", {"in:mic", "loop:spk"}, true},
      {"hands-free default opened once",
       {device("hf", "Phone Hands-Free"), device("spk", "Speakers")},
       "hf",
       {"in:mic", "loop:hf"},
       true},
      {"headset and communications outputs too",
       {device("spk", "Speakers"), device("hs", "USB HEADSET"), device("cm", "Communications Out"),
        device("hdmi", "HDMI")},
       "spk",
       {"in:mic", "loop:spk", "loop:hs", "loop:cm"},
       true},
      {"default fails, hands-free plays", {failing(), device("ag", "BT AG Audio")}, "spk", {"in:mic", "loop:ag"}, true},
      {"default fails alone", {failing()}, "spk", {"in:mic"}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.audio->set_outputs(c.outputs);
    f.audio->set_default_output(c.default_output);
    auto& e = f.make();
    EXPECT_EQ(e.start_meter_test(std::nullopt), c.loopback) << c.name;
    EXPECT_EQ(f.audio->started_stream_devices(), c.expect) << c.name;
    EXPECT_EQ(e.loopback_active, c.loopback) << c.name;
    EXPECT_EQ(e.system_audio_unavailable, !c.loopback) << c.name;
    e.stop_meter_test();
  }
}

TEST(AudioEngineTest, LevelsAndSystemAudioAge) {
  Fixture f;
  f.audio->set_outputs({device("spk", "Speakers"), device("hf", "Hands-Free")});
  auto& e = f.make();
  e.start_meter_test(std::nullopt);
  f.feed("mic", 160, 0.0f);
  f.feed("spk", 160, 0.5f);
  auto lv = e.audio_levels_snapshot();
  EXPECT_EQ(lv.active_mic_name, "Desk Microphone");
  EXPECT_FLOAT_EQ(lv.mic, 0.03f);
  EXPECT_FLOAT_EQ(lv.sys, 1.0f);  // 0.5 rms x 3.4, clamped
  f.now += 350;
  EXPECT_FLOAT_EQ(e.audio_levels_snapshot().sys, 1.0f);
  f.now += 1;
  EXPECT_FLOAT_EQ(e.audio_levels_snapshot().sys, 0.0f);

  // A hands-free block under 0.003 changes nothing; one above raises the level and the time stamp.
  const std::uint64_t stamp = e.last_system_audio_ms;
  f.feed("hf", 160, 28.0f / 32767.0f);
  EXPECT_EQ(e.last_system_audio_ms.load(), stamp);
  f.feed("hf", 160, 29.0f / 32767.0f);
  EXPECT_EQ(e.last_system_audio_ms.load(), f.now);
  e.stop_meter_test();
}

TEST(AudioEngineTest, AHungDeviceDoesNotBlockTheCaller) {
  Fixture f;
  auto slow = device("mic", "Slow Mic");
  slow.open_delay = std::chrono::milliseconds(400);
  f.audio->set_inputs({slow});
  auto& e = f.make(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  try {
    e.start_dictation_capture(std::nullopt);
    ADD_FAILURE();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "Audio device did not respond in time");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
  EXPECT_FALSE(e.dictation_capturing);
  // The late open is closed again, since nobody holds the capture.
  for (int i = 0; i < 300 && (f.audio->streams_built() == 0 || f.audio->open_stream_count() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.audio->streams_built(), 1u);
  EXPECT_EQ(f.audio->open_stream_count(), 0u);
}

TEST(AudioEngineTest, InputDeviceNames) {
  Fixture f;
  f.audio->set_inputs({device("a", "  Desk Microphone "), device("b", std::nullopt), device("c", "   "),
                       device("d", "Desk Microphone"), device("e", "Tovren System Audio Tap (virtual)"),
                       device("f", "USB Mic")});
  f.audio->set_default_input("a");
  EXPECT_EQ(list_input_devices(*f.audio), (std::vector<std::string>{"Desk Microphone", "USB Mic"}));
  EXPECT_EQ(default_input_device_name(*f.audio), "Desk Microphone");
  f.audio->set_listing_fails(true);
  EXPECT_TRUE(list_input_devices(*f.audio).empty());
  f.audio->set_listing_fails(false);

  auto& e = f.make();
  EXPECT_EQ(e.audio_levels_snapshot().active_mic_name, "Desk Microphone");
  EXPECT_EQ(e.input_devices().size(), 2u);
  // The cached list changes only when the platform reports a device change.
  f.audio->set_inputs({device("g", "Headset")});
  EXPECT_EQ(e.input_devices().size(), 2u);
  f.audio->notify_device_change();
  for (int i = 0; i < 200 && e.input_devices().size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(e.input_devices(), std::vector<std::string>{"Headset"});

  Fixture none;
  none.audio->set_default_input(std::nullopt);
  EXPECT_EQ(none.make().audio_levels_snapshot().active_mic_name, "System Default Microphone");

  // A slow sound server does not hold up creating the engine; the first reader waits for the names.
  Fixture slow;
  slow.audio->set_inputs({device("a", "Desk Microphone")});
  slow.audio->set_default_input("a");
  slow.audio->set_query_delay(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  auto& late = slow.make();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  EXPECT_EQ(late.audio_levels_snapshot().active_mic_name, "Desk Microphone");
  EXPECT_EQ(late.input_devices(), std::vector<std::string>{"Desk Microphone"});
}

TEST(AudioEngineTest, RealTimeFakeDeliversATone) {
  Fixture f;
  f.audio->set_realtime(true);
  f.audio->set_inputs({device("mic", "Tone Mic", StreamFormat{SampleFormat::I16, 2, 48000})});
  f.audio->set_source("mic", platform::FakeSource::tone(440.0, 0.5f));
  auto& e = f.make();
  e.start_dictation_capture(std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read the meter while the capture still runs: taking the recording lets the streams close, which
  // resets the levels.
  EXPECT_GT(e.audio_levels_snapshot().mic, 0.5f);
  auto wav = e.take_dictation_wav();
  ASSERT_TRUE(wav.has_value());
}

}  // namespace
}  // namespace tovren::audio_engine
