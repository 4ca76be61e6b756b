#include "platform/linux/shell_linux.h"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "base/error.h"
#include "platform/linux/shell_linux_parts.h"
#include "platform/linux/webkit_env.h"

namespace tovren::platform {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The X library's connection-loss handler takes no user data; there is one shell per process.
LinuxShell* g_shell = nullptr;

const char* end_signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "termination signal";
    case SIGINT:
      return "interrupt signal";
    case SIGHUP:
      return "hang-up signal";
  }
  return "signal";
}

}  // namespace

// Opens the display, so that a start without one fails before anything else starts.
void LinuxShell::open_display() {
  // Key polling and typing use their own X connections on other threads.
  XInitThreads();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    throw Error("No X11 display: DISPLAY is not set (Tovren Desktop needs a graphical X11 session)");
  }
  // The toolkit is set up here, before any thread of ours opens a connection of its own: while it sets
  // up, it grabs the server and calls into Xlib under the grab (its settings watch), and a thread of ours
  // in XOpenDisplay then would hold Xlib's process-wide lock waiting for a setup the grabbed server does
  // not do. Neither would go on, and the server would stay grabbed: the desktop frozen at our start.
  ensure_toolkit();
  watch_end_signals();
}

// The signals are taken by the loop's own signal source: the end they start finishes a recording, which is
// no work for a raw signal handler. One that comes before the loop runs waits for it.
void LinuxShell::watch_end_signals() {
  g_shell = this;
  loop_thread_ = std::this_thread::get_id();
  for (int sig : kEndSignals) g_unix_signal_add(sig, &LinuxShell::on_end_signal, GINT_TO_POINTER(sig));
}

gboolean LinuxShell::on_end_signal(gpointer sig_ptr) {
  const int sig = GPOINTER_TO_INT(sig_ptr);
  // From here on a further signal has its default action: asked twice, the program ends at once instead
  // of waiting for the recording's finish.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kEndSignals) sigaction(s, &dfl, nullptr);
  if (g_shell) g_shell->end(end_signal_name(sig));
  return G_SOURCE_REMOVE;
}

void LinuxShell::end(const char* why) {
  ending_ = true;
  if (handlers_.end_requested) {
    try {
      handlers_.end_requested(why);
    } catch (const std::exception& e) {
      spdlog::warn("Orderly end failed: {}", e.what());
    }
  }
  exit_process(1);  // the handler ends the process; this only runs when none was set
}

// Any connection to the display (the toolkit's, or the key polling's and typing's on their threads) ends
// up here when the display is gone. Returning would make the X library end the process at once, so no
// call of it returns: the loop's thread runs the orderly end right here, and another thread hands it to
// the loop's thread and waits for the process to end.
int LinuxShell::on_display_lost(Display*) {
  LinuxShell* self = g_shell;
  if (!self) std::_Exit(1);
  if (std::this_thread::get_id() == self->loop_thread_) {
    // Lost again while ending: the end itself touched the display, nothing is left to save by waiting.
    if (self->ending_) self->exit_process(1);
    self->end("the display connection was lost");
  }
  if (!self->display_loss_posted_.exchange(true)) {
    self->post([self] {
      if (!self->ending_) self->end("the display connection was lost");
    });
  }
  for (;;) pause();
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
  // After the toolkit's own handler, which ends the process on the spot.
  XSetIOErrorHandler(&LinuxShell::on_display_lost);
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
