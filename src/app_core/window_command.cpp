#include "app_core/window_command.h"

#include <mutex>

namespace tovren::app_core {

namespace {
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
WindowCommandSink& slot() {
  static WindowCommandSink s;
  return s;
}
}  // namespace

void post_window_command(WindowCommand command) {
  std::lock_guard<std::mutex> g(slot_mutex());
  if (slot()) {
    try {
      slot()(std::move(command));
    } catch (...) {
      // An event loop that has gone away: the command is dropped.
    }
  }
}

void set_window_command_proxy(WindowCommandSink sink) {
  std::lock_guard<std::mutex> g(slot_mutex());
  slot() = std::move(sink);
}

}  // namespace tovren::app_core
