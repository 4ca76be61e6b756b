#pragma once
// Spool file operations on a disk the test controls: audio appends fail while it is "full" (writes over
// the 44-byte header still land, as they do on a real full disk), syncs fail while `sync_fails` is set
// or for the next `sync_failures` calls; appends can be slowed. Counts the syncs and remembers each data
// size the header got.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_engine/wav.h"

namespace tovren::test {

struct FlakyDisk {
  std::atomic<bool> full{false};
  std::atomic<bool> sync_fails{false};
  std::atomic<int> sync_failures{0};
  std::atomic<int> syncs{0};
  // Each audio append takes this long first (a loaded machine's slow disk).
  std::atomic<int> append_delay_ms{0};
  // Set: the next audio write puts down half its bytes and the disk is full from then on; `on_filled`
  // runs after those bytes are in the file, before the writer sees the failure and cuts them back.
  std::atomic<bool> fills_up{false};
  std::function<void()> on_filled;

  std::vector<std::uint32_t> header_data_sizes() {
    std::lock_guard<std::mutex> g(mutex);
    return sizes;
  }

  std::shared_ptr<const audio_engine::SpoolFileOps> ops() {
    auto o = std::make_shared<audio_engine::SpoolFileOps>();
    o->pwrite = [this](int fd, const void* p, std::size_t n, long offset) -> long {
      if (offset >= static_cast<long>(audio_engine::kWavHeaderBytes) && full) {
        errno = ENOSPC;
        return -1;
      }
      if (offset >= static_cast<long>(audio_engine::kWavHeaderBytes) && n >= 4 && fills_up.exchange(false)) {
        const long half = static_cast<long>(::pwrite(fd, p, n / 2, offset));
        full = true;
        if (on_filled) on_filled();
        return half;
      }
      if (offset >= static_cast<long>(audio_engine::kWavHeaderBytes) && append_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(append_delay_ms.load()));
      if (offset == 40 && n == 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, 4);
        std::lock_guard<std::mutex> g(mutex);
        sizes.push_back(v);
      }
      return static_cast<long>(::pwrite(fd, p, n, offset));
    };
    o->fsync = [this](int fd) {
      ++syncs;
      if (sync_fails || sync_failures.fetch_sub(1) > 0) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
    return o;
  }

 private:
  std::mutex mutex;
  std::vector<std::uint32_t> sizes;
};

}  // namespace tovren::test
