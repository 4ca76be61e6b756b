#pragma once
// The desktop shell on GTK 3 and X11. The class is shared by the files that define its members:
// shell_linux.cpp (start-up of the toolkit and the loop that runs window commands), shell_linux_windows.cpp
// (the windows, their web views and the monitors they are placed on) and shell_linux_tray.cpp (the tray
// icon and its menu).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/webkit_loader.h"
#include "platform/shell.h"

namespace tovren::platform {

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
  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer self_ptr);
  static void on_menu_item(GtkMenuItem* item, gpointer self_ptr);

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool opened_ = false;
  std::optional<WebViewModule> web_views_;
  ShellHandlers handlers_;
  std::array<GtkWidget*, 3> windows_{};
  std::array<GtkWidget*, 3> views_{};
  std::vector<std::uint8_t> icon_bytes_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace tovren::platform
