#include "platform/linux/shell_linux.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "base/error.h"
#include "platform/linux/shell_linux_parts.h"
#include "platform/linux/webkit_env.h"

namespace tovren::platform {

// A cheap check, so that a start without a display fails before anything else starts; the toolkit itself
// is set up when the first window is made.
void LinuxShell::open_display() {
  // Key polling and typing use their own X connections on other threads.
  XInitThreads();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    throw Error("No X11 display: DISPLAY is not set (Tovren Desktop needs a graphical X11 session)");
  }
  Display* probe = XOpenDisplay(display);
  if (!probe) throw Error(std::string("Cannot open the X11 display \"") + display + "\"");
  XCloseDisplay(probe);
}

void LinuxShell::ensure_toolkit() {
  if (opened_) return;
  gdk_set_allowed_backends("x11");
  g_set_prgname("tovren-desktop");
  g_set_application_name("Tovren Desktop");
  const bool opened = gtk_init_check(nullptr, nullptr);
  // GTK takes the whole locale from the environment; numbers the program writes (labels, JSON, cloud
  // queries, logs) and reads must not follow a desktop that uses decimal commas.
  setlocale(LC_NUMERIC, "C");
  take_out_toolkit_gl();
  if (!opened) {
    const char* display = std::getenv("DISPLAY");
    throw Error(std::string("Cannot open the X11 display \"") + (display ? display : "") + "\"");
  }
  opened_ = true;
}

void LinuxShell::post(std::function<void()> task) {
  std::lock_guard<std::mutex> g(mutex_);
  queue_.push_back(std::move(task));
  if (scheduled_) return;
  scheduled_ = true;
  // Always queued, also from the loop's own thread, so commands run in posting order and never inside
  // the code that posts them.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &LinuxShell::drain, this, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void LinuxShell::set_handlers(ShellHandlers handlers) { handlers_ = std::move(handlers); }

void LinuxShell::run() {
  if (!opened_) return;
  gtk_main();
}

void LinuxShell::exit_process(int code) {
  // Only the output streams: flushing every stream would wait on a reader blocked in stdin.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

gboolean LinuxShell::drain(gpointer self_ptr) {
  auto* self = static_cast<LinuxShell*>(self_ptr);
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> g(self->mutex_);
      if (self->queue_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      batch.swap(self->queue_);
    }
    for (auto& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        spdlog::warn("Window task failed: {}", e.what());
      } catch (...) {
        spdlog::warn("Window task failed");
      }
    }
  }
}

std::shared_ptr<Shell> make_linux_shell() { return std::make_shared<LinuxShell>(); }

}  // namespace tovren::platform
