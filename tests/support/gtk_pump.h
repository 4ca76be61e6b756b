#pragma once
// For the tests that run real windows: the GTK main loop iterated on the test's own thread until a
// condition holds. Header only, for the test programs that link the window system.
#include <chrono>
#include <thread>

#include <gtk/gtk.h>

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

}  // namespace tovren::test
