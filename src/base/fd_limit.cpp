#include "base/fd_limit.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace tovren {

namespace {

constexpr rlim_t kWantedOpenFiles = 8192;

// Written once at start-up before any child can exist; read in forked children.
std::atomic<bool> g_raised{false};
rlimit g_inherited{};

}  // namespace

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (!g_raised.load()) g_inherited = lim;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? kWantedOpenFiles : std::min(lim.rlim_max, kWantedOpenFiles);
  if (want <= lim.rlim_cur && lim.rlim_cur != RLIM_INFINITY) return;
  if (lim.rlim_cur == RLIM_INFINITY) return;
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (!g_raised.exchange(true)) {
    // Every fork (the toolkit's spawns fork before they exec) hands the child the limit we were given.
    ::pthread_atfork(nullptr, nullptr, &restore_inherited_open_file_limit);
  }
}

void restore_inherited_open_file_limit() {
  if (!g_raised.load()) return;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = std::min(g_inherited.rlim_cur, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tovren
