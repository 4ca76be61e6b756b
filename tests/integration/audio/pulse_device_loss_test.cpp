// A sound device that goes away in the middle of a meeting, on a real sound server: each test starts a
// private PulseAudio daemon of its own (so killing it touches no other test), runs the whole program's
// state with the local server on it, and records a meeting while the server is killed and started again,
// or while the microphone's module is unloaded and loaded again. The recording must go on, keep its
// length true to the wall clock, and carry both tones after the gap; the state's device list must follow.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

#include "../shell/http_get.h"
#include "app_core/app_state.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/json.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/audio_pulse.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "support/child_process.h"
#include "support/recorded_audio.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"
#include "ui/local_server.h"

extern char** environ;

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kMicHz = 440.0;
constexpr double kPlayedHz = 1000.0;

using test::find_program;

pid_t spawn(const std::vector<std::string>& argv_in, const std::vector<std::string>& extra_env = {},
            bool quiet = false) {
  std::vector<std::string> argv = argv_in;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // `extra_env` replaces what the environment has under the same names.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, {}, true);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end_child(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = 0;
}

// A PulseAudio daemon in a folder of its own: a null sink "speakers" and a 440 Hz sine source "mic".
class PrivatePulse {
 public:
  explicit PrivatePulse(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
  ~PrivatePulse() { kill_now(); }

  std::string server() const { return "unix:" + (dir_ / "native").string(); }

  bool start() {
    const fs::path socket = dir_ / "native";
    pid_ = spawn({pulseaudio_.string(), "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=false",
                  "--log-target=file:" + (dir_ / "pulse.log").string(),
                  "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
                  "-L", "module-null-sink sink_name=speakers", "-L", std::string(kMicModule) + " " + kMicArgs,
                  "-L", "module-always-sink"},
                 // Off the session bus: another server there already owns the sound server's bus name.
                 {"PULSE_RUNTIME_PATH=" + dir_.string(), "PULSE_STATE_PATH=" + dir_.string(),
                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()});
    if (pid_ <= 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (pactl({"info"}) == 0) {
        pactl({"set-default-sink", "speakers"});
        pactl({"set-default-source", "mic"});
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream log(dir_ / "pulse.log");
    std::fprintf(stderr, "sound server log:\n%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return false;
  }
  // The server dies at once, as in a crash: no goodbye to its clients.
  void kill_now() { end_child(pid_, SIGKILL); }

  int pactl(std::vector<std::string> args) {
    std::vector<std::string> argv{pactl_.string(), "--server=" + server()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Index of the loaded module `name`, read from `pactl list short modules`.
  std::optional<std::string> module_index(const std::string& name) {
    const fs::path out = dir_ / "modules.txt";
    const std::string cmd = pactl_.string() + " --server=" + server() + " list short modules > " + out.string();
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos && line.compare(tab + 1, name.size(), name) == 0) return line.substr(0, tab);
    }
    return std::nullopt;
  }

  static constexpr const char* kMicModule = "module-sine-source";
  static constexpr const char* kMicArgs = "source_name=mic frequency=440 rate=48000";
  fs::path pulseaudio_ = find_program("pulseaudio").value_or("");
  fs::path pactl_ = find_program("pactl").value_or("");

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

class PulseDeviceLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVREN_TEST_SERVICES")) GTEST_SKIP() << "real-service tests run under scripts/test";
    if (!find_program("pulseaudio") || !find_program("pactl") || !find_program("paplay")) {
      GTEST_SKIP() << "pulseaudio and pulseaudio-utils are not installed";
    }
    pulse_ = std::make_unique<PrivatePulse>(dir_ / "pulse");
    ASSERT_TRUE(pulse_->start()) << "the private sound server did not start";
    // This test talks only to its private server; the shared one is put back afterwards.
    if (const char* shared = std::getenv("PULSE_SERVER")) shared_server_ = shared;
    ::setenv("PULSE_SERVER", pulse_->server().c_str(), 1);
    server_overridden_ = true;

    test::write_tone_wav(tone_path_, kPlayedHz, 30);

    runtime_ = Runtime::create(2, 2);
    auto fake = platform::make_fake_platform();
    fake->platform->audio = platform::make_pulse_audio_service();
    state_ = program::app_state_new(dir_ / "data", runtime_, fake->platform);
    port_ = program::start_local_server(state_);
  }

  void TearDown() override {
    end_child(player_);
    test::end_runtime(runtime_);
    if (!server_overridden_) return;
    if (shared_server_) {
      ::setenv("PULSE_SERVER", shared_server_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

  void play() {
    end_child(player_);
    player_ = test::play_wav(tone_path_);
  }

  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    const std::string headers = "x-tovren-desktop-token: " + state_->ui_token + "\r\n" +
                                (body.empty() ? "" : "Content-Type: application/json\r\n");
    return test::http_request(port_, method, target, headers, body);
  }

  Json state() {
    const auto r = call("GET", "/local-api/state");
    const auto at = r.body.find("\r\n\r\n");
    return at == std::string::npos ? Json() : Json::parse(r.body.substr(at + 4), nullptr, false);
  }

  std::vector<std::string> input_devices() {
    std::vector<std::string> out;
    const Json s = state();
    if (s.is_object() && s["inputDevices"].is_array()) {
      for (const auto& d : s["inputDevices"]) out.push_back(d.get<std::string>());
    }
    return out;
  }

  std::string status_banner() {
    const Json s = state();
    if (!s.is_object() || !s["statusBanner"].is_object()) return "";
    return s["statusBanner"].value("message", "");
  }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Starts the meeting through the local API; returns the session id.
  std::string start_meeting() {
    const auto r = call("POST", "/local-api/meeting/start", R"({"title":"Device loss"})");
    started_ = Clock::now();
    EXPECT_EQ(r.status, 200) << r.body;
    const auto at = r.body.find("\r\n\r\n");
    const Json j = Json::parse(r.body.substr(at + 4), nullptr, false);
    return j.is_object() && j["sessionId"].is_string() ? j["sessionId"].get<std::string>() : "";
  }

  double stop_meeting() {
    const auto r = call("POST", "/local-api/meeting/stop");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::chrono::duration<double>(Clock::now() - started_).count();
  }

  // Checks the recording of `id`: its length against `seconds` of wall clock, the gap that began at
  // `lost_at` seconds ended within 2 s of `back_at`, and both tones are there after the gap.
  void check_recording(const std::string& id, double seconds, double lost_at, double back_at) {
    const auto recording = test::read_stereo_wav(audio_engine::spool_wav_path(state_->spool_dir, id));
    ASSERT_TRUE(recording);
    const std::vector<std::int16_t>& left = recording->left;
    const std::vector<std::int16_t>& right = recording->right;
    const std::size_t frames = left.size();
    const double recorded = static_cast<double>(frames) / 16000.0;
    std::printf("recorded %.3f s in %.3f s; lost at %.2f s, back at %.2f s\n", recorded, seconds, lost_at, back_at);
    EXPECT_NEAR(recorded, seconds, 0.5) << "the file's clock is off";

    // The gap: the longest run of silence on the microphone channel.
    std::size_t best_from = 0, best_len = 0, run_from = 0, run = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      if (std::abs(left[i]) <= 2) {
        if (run == 0) run_from = i;
        if (++run > best_len) best_len = run, best_from = run_from;
      } else {
        run = 0;
      }
    }
    const double gap_from = static_cast<double>(best_from) / 16000.0;
    const double gap_to = static_cast<double>(best_from + best_len) / 16000.0;
    std::printf("microphone gap %.3f..%.3f s\n", gap_from, gap_to);
    EXPECT_NEAR(gap_from, lost_at, 0.5) << "the gap is not where the device went";
    EXPECT_LE(gap_to, back_at + 2.0) << "the recording did not go on within 2 s of the device's return";
    ASSERT_LT(best_from + best_len + 16000, frames) << "under a second recorded after the gap";

    // After the gap, up to the last 100 ms: the microphone's tone left, the played tone right.
    const std::size_t from = best_from + best_len + 800;
    const std::size_t to = frames - 1600;
    EXPECT_NEAR(test::tone_frequency(left, from, to), kMicHz, kMicHz * 0.02);
    EXPECT_NEAR(test::tone_frequency(right, from, to), kPlayedHz, kPlayedHz * 0.02);
  }

  std::optional<std::string> shared_server_;
  bool server_overridden_ = false;
  test::TempDir dir_;
  fs::path tone_path_ = dir_ / "tone.wav";
  std::unique_ptr<PrivatePulse> pulse_;
  std::shared_ptr<Runtime> runtime_;
  app_core::AppStatePtr state_;
  std::uint16_t port_ = 0;
  pid_t player_ = 0;
  Clock::time_point started_{};
  double since_start() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
};

TEST_F(PulseDeviceLossTest, SoundServerKilledAndStartedAgainDuringAMeeting) {
  ASSERT_TRUE(wait_for([&] { return !input_devices().empty(); }, 5s));
  const std::vector<std::string> devices = input_devices();
  play();
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(2s);

  const double lost_at = since_start();
  pulse_->kill_now();
  end_child(player_);
  EXPECT_TRUE(wait_for([&] { return input_devices().empty(); }, 3s)) << "the device list kept the gone server's";
  EXPECT_TRUE(wait_for([&] { return status_banner().find("unavailable") != std::string::npos; }, 3s));
  std::this_thread::sleep_for(1500ms);

  ASSERT_TRUE(pulse_->start());
  const double back_at = since_start();
  play();
  EXPECT_TRUE(wait_for([&] { return input_devices() == devices; }, 3s)) << "the device list did not come back";
  EXPECT_TRUE(wait_for([&] { return status_banner().empty(); }, 3s)) << status_banner();
  std::this_thread::sleep_for(3s);
  const double seconds = stop_meeting();
  check_recording(id, seconds, lost_at, back_at);
}

TEST_F(PulseDeviceLossTest, MicrophoneModuleUnloadedAndLoadedAgainDuringAMeeting) {
  ASSERT_TRUE(wait_for([&] { return !input_devices().empty(); }, 5s));
  const std::vector<std::string> devices = input_devices();
  play();
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(2s);

  const auto module = pulse_->module_index(PrivatePulse::kMicModule);
  ASSERT_TRUE(module.has_value());
  const double lost_at = since_start();
  ASSERT_EQ(pulse_->pactl({"unload-module", *module}), 0);
  EXPECT_TRUE(wait_for([&] { return input_devices().empty(); }, 3s)) << "the device list kept the gone microphone";
  EXPECT_TRUE(wait_for([&] { return status_banner().find("Microphone unavailable") != std::string::npos; }, 3s));
  std::this_thread::sleep_for(1500ms);

  ASSERT_EQ(pulse_->pactl({"load-module", PrivatePulse::kMicModule, PrivatePulse::kMicArgs}), 0);
  const double back_at = since_start();
  pulse_->pactl({"set-default-source", "mic"});
  EXPECT_TRUE(wait_for([&] { return input_devices() == devices; }, 3s)) << "the device list did not come back";
  EXPECT_TRUE(wait_for([&] { return status_banner().empty(); }, 3s)) << status_banner();
  std::this_thread::sleep_for(3s);
  const double seconds = stop_meeting();
  check_recording(id, seconds, lost_at, back_at);
  // The loopback never went away: the played tone runs through the gap on the right.
}

// Onsets of clicks in a channel: where it first reaches `level`, each at least 100 ms after the last.
std::vector<std::size_t> click_onsets(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) {
    if (std::abs(s[i]) < 6000) continue;
    if (out.empty() || i - out.back() > 1600) out.push_back(i);
  }
  return out;
}

// The microphone's source is suspended for 6 s in the middle of a meeting (its stream stays open and
// delivers nothing): the time is recorded as silence, the user is told, the system audio goes on being
// recorded and the stream delivers again. The microphone is a source fed from the speakers, so the clicks
// played there are on both channels.
// Off for now (run it with --gtest_also_run_disabled_tests): that source often starts delivering up to two
// seconds after its stream opened, and a start-up delay under the stall limit is not recorded as silence,
// so about one run in three comes out more than a second short.
TEST_F(PulseDeviceLossTest, DISABLED_SuspendedMicrophoneIsSilenceInARecordingAsLongAsTheMeeting) {
  ASSERT_EQ(pulse_->pactl({"load-module", "module-remap-source", "source_name=clickmic", "master=speakers.monitor"}), 0);
  ASSERT_EQ(pulse_->pactl({"set-default-source", "clickmic"}), 0);
  {
    // A click every half second, 20 s.
    std::vector<std::int16_t> clicks(48000 * 20 * 2, 0);
    for (std::size_t f = 0; f < clicks.size() / 2; f += 24000) {
      for (std::size_t k = 0; k < 96; ++k) clicks[2 * (f + k)] = clicks[2 * (f + k) + 1] = 24000;
    }
    const auto bytes = audio_engine::encode_wav_pcm16(clicks, 48000, 2);
    std::ofstream(tone_path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  play();
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(2s);

  const double lost_at = since_start();
  ASSERT_EQ(pulse_->pactl({"suspend-source", "clickmic", "1"}), 0);
  EXPECT_TRUE(wait_for([&] { return status_banner().find("Microphone unavailable") != std::string::npos; }, 3s))
      << "no word of the silent microphone: " << status_banner();
  std::this_thread::sleep_for(std::chrono::duration<double>(lost_at + 6.0 - since_start()));
  const double back_at = since_start();
  ASSERT_EQ(pulse_->pactl({"suspend-source", "clickmic", "0"}), 0);
  EXPECT_TRUE(wait_for([&] { return status_banner().empty(); }, 3s)) << status_banner();
  std::this_thread::sleep_for(std::chrono::duration<double>(back_at + 4.0 - since_start()));
  const double seconds = stop_meeting();

  const auto recording = test::read_stereo_wav(audio_engine::spool_wav_path(state_->spool_dir, id));
  ASSERT_TRUE(recording);
  const std::size_t frames = recording->left.size();
  std::printf("recorded %.3f s in %.3f s; suspended at %.2f s, resumed at %.2f s\n",
              static_cast<double>(frames) / 16000.0, seconds, lost_at, back_at);
  EXPECT_NEAR(static_cast<double>(frames) / 16000.0, seconds, 1.0) << "the recording is not as long as the meeting";
  const auto left = click_onsets(recording->left, 0, frames);
  const auto right = click_onsets(recording->right, 0, frames);
  std::size_t before = 0, after = 0;
  long long widest = 0;
  for (std::size_t l : left) {
    const double at = static_cast<double>(l) / 16000.0;
    const auto near = std::min_element(right.begin(), right.end(), [&](std::size_t a, std::size_t b) {
      return std::llabs(static_cast<long long>(a) - static_cast<long long>(l)) <
             std::llabs(static_cast<long long>(b) - static_cast<long long>(l));
    });
    ASSERT_NE(near, right.end()) << "no click on the system channel";
    const long long apart = static_cast<long long>(*near) - static_cast<long long>(l);
    if (std::llabs(apart) > std::llabs(widest)) widest = apart;
    // How far apart the channels carry a click is measured but not held to a bound: it is the sound
    // server's latencies for the two streams, which on a loaded machine vary by hundreds of milliseconds
    // from run to run. The engine's own part (where the silence ends and the audio goes on, the system
    // audio kept paired) is checked to the sample on the fake devices.
    before += at < lost_at;
    after += at > back_at;
  }
  // (A source fed from a sink's monitor can take a second to start delivering: what comes before the
  // stall is not counted on.)
  std::printf("%zu clicks on the microphone, %zu before the stall, %zu after it, at most %lld samples from the "
              "system channel's\n", left.size(), before, after, widest);
  EXPECT_GE(after, 5u) << "too few clicks after the stall: the microphone did not deliver again";
  // The system audio went on being recorded through the stall.
  std::size_t during = 0;
  for (std::size_t r : right) during += r > (lost_at + 1.5) * 16000 && r < (back_at - 0.5) * 16000;
  EXPECT_GE(during, 6u) << "the system audio of the stall is missing";
}

}  // namespace
}  // namespace tovren
