#pragma once
// For the tests that run real windows: the program's windows opened as it opens them, and the GTK main
// loop iterated on the test's own thread until a condition holds. Header only, for the test programs that
// link the window system.
#include <chrono>
#include <memory>
#include <thread>

#include <gtk/gtk.h>

#include "platform/linux/shell_linux.h"
#include "ui/shell_loop.h"

namespace tovren::test {

// Serves pending GTK events and waits for the X server to have handled our requests, every 10 ms, until
// `done` or `limit`; the last answer is returned.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The real shell on the display, with the main window and the two overlays (banner and pill) created.
inline std::shared_ptr<platform::Shell> open_program_windows() {
  auto shell = platform::make_linux_shell();
  shell->open_display();
  shell->create_window(platform::WindowKind::Main, ui::main_window_settings());
  shell->create_window(platform::WindowKind::Banner, ui::banner_window_settings());
  shell->make_overlay_window(platform::WindowKind::Banner);
  shell->create_window(platform::WindowKind::Pill, ui::pill_window_settings());
  shell->make_overlay_window(platform::WindowKind::Pill);
  return shell;
}

}  // namespace tovren::test
