#pragma once
// The desktop shell on GTK 3 and X11. The class is shared by the files that define its members:
// shell_linux.cpp (start-up of the toolkit and the loop that runs window commands), shell_linux_windows.cpp
// (the windows, their web views and the monitors they are placed on) and shell_linux_tray.cpp (the tray
// icon and its menu).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/webkit_loader.h"
#include "platform/shell.h"

namespace tovren::platform {

// What the user is told when the windows' pages can no longer be shown.
inline constexpr const char* kPagesFailedText =
    "This window stopped working and could not be restored.\n"
    "Recording and dictation still work. Restart Tovren Desktop to get the window back.";
inline constexpr const char* kTrayPagesFailedText = "Window stopped working: restart Tovren Desktop";

class LinuxShell final : public Shell {
 public:
  void open_display() override;
  // Sets the toolkit up on first use (the first window).
  void ensure_toolkit();
  void post(std::function<void()> task) override;
  void set_handlers(ShellHandlers handlers) override;
  void run() override;
  void exit_process(int code) override;

  void create_window(WindowKind kind, const WindowSettings& s) override;
  void make_overlay_window(WindowKind kind) override;
  void create_web_view(WindowKind kind, const std::string& url, bool transparent) override;
  void show_main_window() override;
  void hide_main_window() override;
  void iconify_main_window() override;
  void show_overlay_window(WindowKind kind, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                           bool visible) override;
  MonitorInfo main_window_monitor() override;
  ScreenRect origin_monitor_size() override;
  std::optional<ScreenRect> origin_work_area() override;

  bool create_tray(const TraySettings& t) override;
  bool tray_host_present() override;

 private:
  static int index(WindowKind kind) { return static_cast<int>(kind); }
  static GdkMonitor* origin_monitor(GdkDisplay* display);
  static std::filesystem::path icon_dir();
  static gboolean drain(gpointer self_ptr);
  void watch_end_signals();
  static gboolean on_end_signal(gpointer sig_ptr);
  static int on_display_lost(struct _XDisplay* display);  // an X library Display
  // Runs the program's orderly end on the loop's thread; never returns.
  void end(const char* why);
  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer self_ptr);
  static void on_menu_item(GtkMenuItem* item, gpointer self_ptr);
  void show_pages_failed();
  void add_tray_notice();

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool opened_ = false;
  std::thread::id loop_thread_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> display_loss_posted_{false};
  std::optional<WebViewModule> web_views_;
  ShellHandlers handlers_;
  std::array<GtkWidget*, 3> windows_{};
  std::array<GtkWidget*, 3> views_{};
  std::vector<std::uint8_t> icon_bytes_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* tray_notice_ = nullptr;
  bool pages_failed_ = false;
};

}  // namespace tovren::platform
