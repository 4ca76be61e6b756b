/*
 * Checks crash recovery and the program's command line with real processes. The first test forks a
 * recorder that appends numbered stereo frames to a spool session and reports its progress through
 * a pipe, kills it, then recovers the session and compares the WAV with the formulas that produced
 * it. Since samples follow from the frame number, the parent needs just the session id and a frame
 * count from the child. The second test spawns the desktop program with several argument lists and
 * compares exit code and standard output.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/atomic_file.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tovren::audio_engine {
namespace {

// Assembles a little-endian value from its highest byte down, so bytes 24 00 00 00 (hex) give 36.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended. The caller must
// make sure that at + 3 is inside the string.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Left samples run from 0 to 31999 and right ones from -1 to -32000, so both fit 16 bits and
// swapped channels cannot match. Frame 5 gives 5 and -6.
std::int16_t left_of(std::uint64_t frame) { return static_cast<std::int16_t>(frame % 32000); }
std::int16_t right_of(std::uint64_t frame) { return static_cast<std::int16_t>(-static_cast<int>(frame % 32000) - 1); }

// A pipe may deliver fewer bytes than asked for, hence the loop. End of file and a read error both
// return false, which the test uses to notice that the child is gone.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The child records numbered frames and reports, after each append returns, how many frames are written.
[[noreturn]] void record_until_killed(const std::filesystem::path& spool_dir, int report_fd) {
  try {
    auto spool = create_spool_session(spool_dir, "Crash", "Zoom", 16000, 2);
    char id[16];
    std::memcpy(id, spool.meta().session_id.data(), 16);
    // Leaving through _exit keeps the forked child from running the exit handlers it inherited
    // from the test process.
    if (::write(report_fd, id, 16) != 16) ::_exit(2);
    std::uint64_t frames = 0;
    std::vector<std::int16_t> block;
    for (;;) {
      block.clear();
      for (int i = 0; i < 1600; ++i, ++frames) {
        block.push_back(left_of(frames));
        block.push_back(right_of(frames));
      }
      audio_engine::append_spool_samples(spool, block);
      if (::write(report_fd, &frames, sizeof frames) != sizeof frames) ::_exit(3);
    }
  } catch (...) {
    ::_exit(4);
  }
}

TEST(SpoolCrash, KilledRecorderLeavesARecoverableSession) {
  test::TempDir tmp;
  const auto spool_dir = ensure_spool_dir(tmp.path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    record_until_killed(spool_dir, fds[1]);
  }
  ::close(fds[1]);
  char id_buf[16];
  ASSERT_TRUE(read_exact(fds[0], id_buf, 16));
  const std::string id(id_buf, 16);
  std::uint64_t reported = 0;
  // Let it pass several header refreshes (128 KiB each), then kill it mid-stream.
  while (reported < 200000) ASSERT_TRUE(read_exact(fds[0], &reported, sizeof reported));
  // Counts grow by 1600, so the loop above stops at 200000, after 125 appends and 800000 bytes of
  // samples.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Counts sent before the kill may still sit in the pipe. Draining it raises reported to the last
  // one, and end of file comes because the parent has closed its own write end.
  std::uint64_t later = 0;
  while (read_exact(fds[0], &later, sizeof later)) reported = later;
  ::close(fds[0]);

  const auto sessions = recover_spool_sessions(spool_dir);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_id, id);
  EXPECT_EQ(sessions[0].status, SpoolStatus::PendingUpload);

  const std::string wav = read_file(spool_wav_path(spool_dir, id));
  // The file may hold more than was reported, since the kill can fall between an append and its
  // report.
  ASSERT_GE(wav.size(), 44 + reported * 4);
  const std::uint64_t data = wav.size() - 44;
  // The header must agree with the real file length: for 800000 data bytes, offset 40 holds 800000
  // and offset 4 holds 800036.
  EXPECT_EQ(u32_at(wav, 40), data);
  EXPECT_EQ(u32_at(wav, 4), data + 36);
  for (std::uint64_t k = 0; k < reported; ++k) {
    const std::size_t at = 44 + k * 4;
    const auto l = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) | (static_cast<unsigned char>(wav[at + 1]) << 8));
    const auto r = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at + 2]) | (static_cast<unsigned char>(wav[at + 3]) << 8));
    if (l != left_of(k) || r != right_of(k)) {
      FAIL() << "frame " << k << " of " << reported << " differs";
    }
  }
  const auto meta = spool_meta_from_json(parse_json_strict(read_file(spool_meta_path(spool_dir, id))));
  EXPECT_EQ(meta.status, SpoolStatus::PendingUpload);
}

// --- the program's entry -------------------------------------------------------------------------

struct ProgramRun {
  int code = -1;
  std::string out;
};

// Runs the program with exactly the given argv, including argv[0], and collects its standard
// output. The code stays -1 if the pipe or the spawn fails, or if a signal ends the program.
ProgramRun run_program(const std::vector<std::string>& argv) {
  const auto exe = std::filesystem::current_path() / "tovren-desktop";
  ProgramRun r;
  int out[2];
  if (::pipe(out) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Waiting comes after reading to end of file, because a child blocked on a full pipe would never
  // exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(ProgramEntry, VersionQueryAndSelfTest) {
  if (!std::filesystem::exists(std::filesystem::current_path() / "tovren-desktop"))
    GTEST_SKIP() << "tovren-desktop is not built";
  const std::string version = "tovren-desktop 1.3.1 (linux/x86_64)\n";
  // The third list puts -V in the place of the program name, and the fourth shows that a version
  // query wins over the self-test.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"tovren-desktop", "--version"}, {"tovren-desktop", "-V"}, {"-V"},
           {"tovren-desktop", "--self-test", "--version"}}) {
    const ProgramRun r = run_program(argv);
    EXPECT_EQ(r.code, 0) << argv.back();
    EXPECT_EQ(r.out, version) << argv.back();
  }
  const ProgramRun self = run_program({"tovren-desktop", "--self-test"});
  EXPECT_EQ(self.code, 0);
  EXPECT_EQ(self.out, "tovren-desktop v1.3.1 (linux/x86_64) self-test PASSED\n");
}

}  // namespace
}  // namespace tovren::audio_engine
