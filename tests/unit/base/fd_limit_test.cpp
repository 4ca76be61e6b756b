/*
 * Checks in one process that raising the soft open-file limit stops at the smaller of the hard
 * limit and 8192, and that a forked child still sees the earlier soft limit. The limits found at
 * the start are put back at the end.
 */
#include "base/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovren {
namespace {

TEST(OpenFileLimit, RaisedToTheHardLimitAtMost8192AndChildrenGetTheOldOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  // The child recognises the limit the process was given by this number.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  const rlim_t expected = original.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(original.rlim_max, 8192);
  EXPECT_EQ(now.rlim_cur, expected);
  EXPECT_EQ(now.rlim_max, original.rlim_max);

  // A program started from here (fork, then exec) begins with the limit this process was given.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit c{};
    ::getrlimit(RLIMIT_NOFILE, &c);
    ::_exit(c.rlim_cur == 512 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace tovren
