/*
 * Keeps windows, tray and monitor data as plain values behind one mutex and runs posted tasks from
 * a queue in place of a real window system. Simulated user actions become queued tasks, which
 * run() or run_pending() take out one at a time and execute with the lock released. Window changes
 * that observers should see are written under the lock and then reported through changed().
 * exit_process() stores the code that ends run().
 */
#include "platform/fake/shell_fake.h"

#include "base/error.h"

namespace tovren::platform {

// One 1920 x 1080 monitor at the origin with a 40-pixel task bar, like a common desktop.
FakeShell::FakeShell()
    : monitor_{{0, 0, 1920, 1080}, 1.0}, origin_size_{0, 0, 1920, 1080}, origin_work_area_(ScreenRect{0, 0, 1920, 1040}) {}

void FakeShell::set_monitor(MonitorInfo monitor) {
  std::lock_guard<std::mutex> g(mutex_);
  monitor_ = monitor;
}

void FakeShell::set_origin_monitor(ScreenRect size, std::optional<ScreenRect> work_area) {
  std::lock_guard<std::mutex> g(mutex_);
  origin_size_ = size;
  origin_work_area_ = work_area;
}

void FakeShell::set_tray_host_present(bool present) {
  std::lock_guard<std::mutex> g(mutex_);
  tray_host_ = present;
}

void FakeShell::set_fail_display(bool fail) {
  std::lock_guard<std::mutex> g(mutex_);
  fail_display_ = fail;
}

void FakeShell::request_close(WindowKind kind) {
  // The handler is looked up when the task runs, so handlers set after the request was queued
  // still receive it.
  post([this, kind] {
    if (handlers_.close_requested) handlers_.close_requested(kind);
  });
}

void FakeShell::click_tray_item(std::string item_id) {
  post([this, item_id = std::move(item_id)] {
    // The tray is tested when the task runs: a click queued before create_tray() counts if the
    // tray exists by then and is dropped otherwise. The item id is not checked against the tray's
    // settings.
    if (tray_ && handlers_.tray_item) handlers_.tray_item(item_id);
  });
}

FakeWindow FakeShell::window(WindowKind kind) {
  std::lock_guard<std::mutex> g(mutex_);
  return slot(kind);
}

std::optional<TraySettings> FakeShell::tray() {
  std::lock_guard<std::mutex> g(mutex_);
  return tray_;
}

std::optional<int> FakeShell::exit_code() {
  std::lock_guard<std::mutex> g(mutex_);
  return exit_code_;
}

std::size_t FakeShell::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // The queue is looked at afresh each round, so tasks posted by a running task run too: one
      // queued task that posts a second gives a result of 2. A stored exit code does not stop this
      // loop, unlike run().
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is released here because tasks may call post() or other methods that take mutex_.
    task();
    ++ran;
  }
}

void FakeShell::open_display() {
  std::lock_guard<std::mutex> g(mutex_);
  if (fail_display_) throw Error("No display to show the windows on");
}

void FakeShell::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void FakeShell::set_handlers(ShellHandlers handlers) { handlers_ = std::move(handlers); }

void FakeShell::changed(WindowKind kind) {
  if (!on_window_changed) return;
  // window() locks mutex_ itself, so callers must have released it before they call changed(). The
  // callback gets a copy and may call back into the shell.
  const FakeWindow w = window(kind);
  on_window_changed(kind, w);
}

void FakeShell::create_window(WindowKind kind, const WindowSettings& settings) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& w = slot(kind);
    w.created = true;
    w.settings = settings;
    w.visible = settings.visible;
    w.rect.width = settings.width;
    w.rect.height = settings.height;
    if (kind == WindowKind::Main) {
      // Centred on the monitor, as a window manager would put it.
      w.rect.x = monitor_.geometry.x + (monitor_.geometry.width - settings.width) / 2;
      // A 1200 x 700 window on the default monitor lands at x = (1920 - 1200) / 2 = 360 and y =
      // (1080 - 700) / 2 = 190. The task bar is not subtracted.
      w.rect.y = monitor_.geometry.y + (monitor_.geometry.height - settings.height) / 2;
      w.focused = settings.visible;
    }
  }
  changed(kind);
}

void FakeShell::make_overlay_window(WindowKind kind) {
  std::lock_guard<std::mutex> g(mutex_);
  slot(kind).overlay_style = true;
}

void FakeShell::create_web_view(WindowKind kind, const std::string& url, bool transparent_background) {
  std::lock_guard<std::mutex> g(mutex_);
  auto& w = slot(kind);
  w.url = url;
  w.transparent_background = transparent_background;
}

bool FakeShell::create_tray(const TraySettings& settings) {
  std::lock_guard<std::mutex> g(mutex_);
  tray_ = settings;
  return true;
}

bool FakeShell::tray_host_present() {
  std::lock_guard<std::mutex> g(mutex_);
  return tray_host_;
}

void FakeShell::show_main_window() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& w = slot(WindowKind::Main);
    w.visible = true;
    // Showing does not undo iconifying: an iconified window becomes visible but gets no focus.
    if (!w.iconified) w.focused = true;
  }
  changed(WindowKind::Main);
}

void FakeShell::hide_main_window() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& w = slot(WindowKind::Main);
    w.visible = false;
    w.focused = false;
  }
  changed(WindowKind::Main);
}

void FakeShell::iconify_main_window() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& w = slot(WindowKind::Main);
    // `visible` stays as it was, so an iconified window can still count as visible.
    w.iconified = true;
    w.focused = false;
  }
  changed(WindowKind::Main);
}

void FakeShell::show_overlay_window(WindowKind kind, std::int32_t x, std::int32_t y, std::int32_t width,
                                    std::int32_t height, bool visible) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& w = slot(kind);
    w.visible = visible;
    // Hiding ignores the given placement and keeps the last one shown: after a show at 10, 20, a
    // hide with zeros leaves the rect at 10, 20.
    if (visible) w.rect = {x, y, width, height};
  }
  changed(kind);
}

MonitorInfo FakeShell::main_window_monitor() {
  std::lock_guard<std::mutex> g(mutex_);
  return monitor_;
}

ScreenRect FakeShell::origin_monitor_size() {
  std::lock_guard<std::mutex> g(mutex_);
  return origin_size_;
}

std::optional<ScreenRect> FakeShell::origin_work_area() {
  std::lock_guard<std::mutex> g(mutex_);
  return origin_work_area_;
}

void FakeShell::run() {
  if (on_run) on_run();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(mutex_);
      // The condition is tested before sleeping, so a task posted or an exit requested before
      // run() is not missed.
      cv_.wait(lk, [this] { return !queue_.empty() || exit_code_.has_value(); });
      // Exit goes before waiting work: when a task calls exit_process(), the tasks queued behind
      // it stay in the queue.
      if (exit_code_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void FakeShell::exit_process(int code) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The first code wins: exit_process(3) followed by exit_process(0) leaves 3, though on_exit is
    // called with each call's own code.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
  if (on_exit) on_exit(code);
}

}  // namespace tovren::platform
