// The real detection signals: sound streams of child processes on the private sound server, and windows
// on the virtual display. Each test skips when its service is not running.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio_engine/wav.h"
#include "meeting_flow/detection_input.h"
#include "platform/linux/detection_linux.h"
#include "support/temp_dir.h"

// Starts recorder and player processes on the sound server, opens X windows and looks up the
// test's own process, then checks what the Linux detection signals and the input collected from
// them report. Child holds one spawned process for the rest of a test's scope. Streams appear some
// time after their process starts, so wait_for_process takes fresh samples until the wanted pid
// shows the wanted state. The window test talks to the X server over its own connection and must
// have its requests handled before it reads the signals.
extern char** environ;

namespace tovren::meeting_flow {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The first executable match in this fixed order wins and PATH is not consulted. The result is a
// full path, which Child needs because posix_spawn does not search PATH either.
std::optional<fs::path> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A child process that the test ends itself.
class Child {
 public:
  // The first string is both the program's path and its argv[0], so the list must not be empty.
  // The char pointers point into the by-value strings, which live until the spawn has returned.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // A failed spawn leaves the pid unspecified, so it is set back to 0, the value the destructor
    // takes for no child.
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
  }
  ~Child() {
    // kill with pid 0 would signal the whole process group, the test itself included.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child, so it does not stay behind as a zombie and has ended before the
      // locals declared ahead of it are destroyed.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Polls the sample until `pred` holds or a few seconds pass.
template <class Pred>
std::optional<AudioProcess> wait_for_process(platform::DetectionSignals& signals, std::uint32_t pid, Pred pred) {
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < deadline) {
    // Each round collects a new sample. The match is returned by value, as the sample it sits in
    // is gone after the loop.
    for (const auto& p : collect_detection_input(signals).audio_processes)
      if (p.pid == pid && pred(p)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

TEST(LinuxDetectionSignals, RecorderAndPlayerShowUpWithTheirPidAndExecutable) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (PULSE_SERVER unset)";
  const auto parec = find_program("parec");
  const auto paplay = find_program("paplay");
  if (!parec || !paplay) GTEST_SKIP() << "pulseaudio-utils not installed";

  test::TempDir dir;
  const fs::path wav = dir / "tone.wav";
  {
    // Twenty seconds of mono sound at 16 kHz outlast both eight-second waits below, so the player
    // is still playing when it is looked for.
    std::vector<std::int16_t> samples(16000 * 20);
    // A 400 Hz sawtooth: 16000 / 40 periods a second, rising in steps of 400 from -8000 (i % 40 =
    // 0) to 7600 (i % 40 = 39).
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
    const auto bytes = audio_engine::encode_wav_pcm16(samples, 16000, 1);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // player opens it.
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  }

  auto signals = platform::make_linux_detection_signals();
  Child recorder({parec->string(), "--latency-msec=20", "/dev/null"});
  Child player({paplay->string(), "--latency-msec=20", wav.string()});
  ASSERT_GT(recorder.pid(), 0);
  ASSERT_GT(player.pid(), 0);

  const auto rec = wait_for_process(*signals, static_cast<std::uint32_t>(recorder.pid()),
                                    [](const AudioProcess& p) { return p.capturing; });
  ASSERT_TRUE(rec) << "the recorder never showed up as capturing";
  EXPECT_FALSE(rec->playing);
  // The tools may be symlinks to one shared binary, so the expected path is the resolved one, not
  // the one spawned.
  EXPECT_EQ(fs::path(rec->path), fs::canonical(*parec));
  EXPECT_EQ(rec->exe_name, fs::canonical(*parec).filename().string());

  const auto play = wait_for_process(*signals, static_cast<std::uint32_t>(player.pid()),
                                     [](const AudioProcess& p) { return p.playing; });
  ASSERT_TRUE(play) << "the player never showed up as playing";
  EXPECT_FALSE(play->capturing);
  EXPECT_EQ(fs::path(play->path), fs::canonical(*paplay));

  // Our own streams are never listed, and the capture counts as a microphone in use.
  const DetectionInput in = collect_detection_input(*signals);
  // The recorder is still running here, as Child ends it only when the test's scope closes.
  EXPECT_TRUE(in.any_capture);
  for (const auto& p : in.audio_processes) EXPECT_NE(p.pid, static_cast<std::uint32_t>(::getpid()));
}

// A sandboxed application reports a process id of its own namespace (here: an unrelated process) and its
// binary's name: the stream belongs to the process of that name.
TEST(LinuxDetectionSignals, StreamWithAForeignProcessIdIsTheProcessNamedByItsBinary) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (PULSE_SERVER unset)";
  const auto paplay = find_program("paplay");
  const auto sleep = find_program("sleep");
  if (!paplay || !sleep) GTEST_SKIP() << "pulseaudio-utils not installed";
  // The process list is the whole machine's: a name of this run's own, so that a browser (or another run of
  // these tests) elsewhere on the machine, with a lower process id, is not the one its binary names.
  const std::string binary = "chromium-" + std::to_string(::getpid());
  test::TempDir dir;
  const fs::path named = dir / binary;
  // A copy of sleep under the unique name gives a harmless process whose executable is called
  // exactly what the stream will claim.
  fs::copy_file(*sleep, named);
  Child browser({named.string(), "60"});
  Child unrelated({sleep->string(), "60"});
  ASSERT_GT(browser.pid(), 0);
  ASSERT_GT(unrelated.pid(), 0);
  // Raw input from /dev/zero never runs out, so the stream stays up until the player is ended.
  Child player({paplay->string(), "--raw", "--latency-msec=20",
                "--property=application.process.id=" + std::to_string(unrelated.pid()),
                "--property=application.process.binary=" + binary, "/dev/zero"});
  ASSERT_GT(player.pid(), 0);

  auto signals = platform::make_linux_detection_signals();
  // The pid waited for is the named process, neither the one that opened the stream nor the one
  // the stream claims.
  const auto play = wait_for_process(*signals, static_cast<std::uint32_t>(browser.pid()),
                                     [](const AudioProcess& p) { return p.playing; });
  ASSERT_TRUE(play) << "the stream was not given to the process named by its binary";
  EXPECT_EQ(play->exe_name, binary);
  for (const auto& p : collect_detection_input(*signals).audio_processes) {
    EXPECT_NE(p.pid, static_cast<std::uint32_t>(unrelated.pid())) << "the foreign process id was taken as it came";
    EXPECT_NE(p.pid, static_cast<std::uint32_t>(player.pid()));
  }
}

TEST(LinuxDetectionSignals, TitledWindowIsListedAndFocusedWindowIsTheForeground) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect returns a connection object even on failure, and that object must still be
  // disconnected.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    GTEST_SKIP() << "cannot open the display";
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const auto intern = [c](const char* name) {
    // The 0 lets the server create an atom that does not exist yet. The reply is malloc'd and
    // belongs to the caller.
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  const xcb_atom_t net_wm_name = intern("_NET_WM_NAME");
  const xcb_atom_t utf8 = intern("UTF8_STRING");

  const std::string title = "Weekly sync \xE2\x80\x93 caf\xC3\xA9 - Zoom Meeting";
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  // Format 8 means the length counts bytes, so the multi-byte dash and accent are covered by
  // title.size().
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8, static_cast<std::uint32_t>(title.size()),
                      title.data());
  // A second window with only the legacy Latin-1 name.
  const std::string legacy = "Notes \xE9t\xE9";
  const xcb_window_t w2 = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w2, screen->root, 200, 10, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  // A STRING property is Latin-1, where the single byte E9 is an accented e. The title is expected
  // back as UTF-8, with C3 A9 in its place.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w2, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(legacy.size()), legacy.data());
  // An unmapped window is not visible.
  const std::string hidden = "Hidden - Microsoft Teams";
  const xcb_window_t w3 = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w3, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w3, net_wm_name, utf8, 8, static_cast<std::uint32_t>(hidden.size()),
                      hidden.data());
  xcb_map_window(c, w);
  xcb_map_window(c, w2);
  // Requests are queued, and waiting for this reply sends them and returns once the server has
  // handled them. The window has to be viewable first, or setting the focus on it fails.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  // A second round trip makes sure the focus has moved before the signals are read.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto signals = platform::make_linux_detection_signals();
  const auto titles = signals->visible_window_titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Notes \xC3\xA9t\xC3\xA9"), titles.end());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), hidden), titles.end());

  const auto fg = signals->foreground_window();
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->title, title);

  const DetectionInput in = collect_detection_input(*signals);
  EXPECT_EQ(in.foreground_label, "Zoom Meeting");
  EXPECT_EQ(in.meeting_title, title);

  xcb_destroy_window(c, w);
  xcb_destroy_window(c, w2);
  xcb_destroy_window(c, w3);
  xcb_disconnect(c);
}

TEST(LinuxDetectionSignals, ProcessesAndImagePaths) {
  auto signals = platform::make_linux_detection_signals();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto image = signals->process_image_path(self);
  ASSERT_TRUE(image);
  EXPECT_EQ(fs::path(*image), fs::canonical("/proc/self/exe"));
  // Pid 0 is no user process and has no executable, so no path may come back.
  EXPECT_FALSE(signals->process_image_path(0));
  const auto list = signals->process_list();
  EXPECT_NE(std::find_if(list.begin(), list.end(), [&](const platform::ProcessEntry& p) { return p.pid == self; }),
            list.end());
  // A process that cannot be looked at is named by its pid.
  std::map<std::uint32_t, AudioProcess> cache;
  // 0x7ffffff0 is 2147483632, far above the highest pid Linux hands out, so no running process can
  // match it.
  const AudioProcess& gone = process_info_for_pid(*signals, 0x7ffffff0u, cache);
  EXPECT_EQ(gone.path, "pid:2147483632");
  EXPECT_EQ(gone.exe_name, "pid_2147483632");
}

}  // namespace
}  // namespace tovren::meeting_flow
