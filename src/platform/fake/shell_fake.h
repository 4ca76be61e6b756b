#pragma once
// The window system in memory: records every window, web view, tray and placement effect, and lets a
// test or the test host close windows and click tray items as a user would.
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/shell.h"

namespace tovren::platform {

struct FakeWindow {
  bool created = false;
  WindowSettings settings;
  bool overlay_style = false;  // make_overlay_window was called
  bool visible = false;
  bool iconified = false;
  bool focused = false;
  ScreenRect rect;  // physical pixels
  std::optional<std::string> url;
  bool transparent_background = false;
};

class FakeShell : public Shell {
 public:
  FakeShell();

  // --- scripting (any thread) ---
  void set_monitor(MonitorInfo monitor);
  void set_origin_monitor(ScreenRect size, std::optional<ScreenRect> work_area);
  void set_tray_host_present(bool present);
  void set_fail_display(bool fail);
  // Queued like any user action: run by the loop (or run_pending).
  void request_close(WindowKind kind);
  void click_tray_item(std::string item_id);
  // Called on the loop's thread after each change of a window; `on_exit` when the process would end.
  std::function<void(WindowKind, const FakeWindow&)> on_window_changed;
  std::function<void(int)> on_exit;
  std::function<void()> on_run;  // once, when the loop starts

  // --- inspection ---
  FakeWindow window(WindowKind kind);
  std::optional<TraySettings> tray();
  std::optional<int> exit_code();
  // Runs the tasks queued so far on the calling thread; returns how many ran.
  std::size_t run_pending();

  // --- Shell ---
  void open_display() override;
  void post(std::function<void()> task) override;
  void set_handlers(ShellHandlers handlers) override;
  void create_window(WindowKind kind, const WindowSettings& settings) override;
  void make_overlay_window(WindowKind kind) override;
  void create_web_view(WindowKind kind, const std::string& url, bool transparent_background) override;
  bool create_tray(const TraySettings& settings) override;
  bool tray_host_present() override;
  void show_main_window() override;
  void hide_main_window() override;
  void iconify_main_window() override;
  void show_overlay_window(WindowKind kind, std::int32_t x, std::int32_t y, std::int32_t width,
                           std::int32_t height, bool visible) override;
  MonitorInfo main_window_monitor() override;
  ScreenRect origin_monitor_size() override;
  std::optional<ScreenRect> origin_work_area() override;
  // Runs queued tasks until exit_process is called.
  void run() override;
  void exit_process(int code) override;

 private:
  FakeWindow& slot(WindowKind kind) { return windows_[static_cast<int>(kind)]; }
  void changed(WindowKind kind);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::array<FakeWindow, 3> windows_;
  ShellHandlers handlers_;
  std::optional<TraySettings> tray_;
  MonitorInfo monitor_;
  ScreenRect origin_size_;
  std::optional<ScreenRect> origin_work_area_;
  bool tray_host_ = true;
  bool fail_display_ = false;
  std::optional<int> exit_code_;
};

}  // namespace tovren::platform
