#pragma once
// The desktop shell's window system: the event loop of the main thread, the three windows with their web
// views, the tray icon with its menu, and the monitors. Everything but `post` and `exit_process` is called
// on the loop's thread only (the thread that calls `open_display` and `run`).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren::platform {

enum class WindowKind { Main, Banner, Pill };

// "main", "banner", "pill".
std::string_view window_kind_name(WindowKind kind);
std::optional<WindowKind> parse_window_kind(std::string_view name);

struct WindowSettings {
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool visible = true;
  // Floating overlay: transparent, undecorated, always on top, not focused when shown, no task-bar entry,
  // no drag-and-drop.
  bool overlay = false;
};

// Physical pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct MonitorInfo {
  ScreenRect geometry;  // the full monitor, physical pixels
  double scale = 1.0;   // physical pixels per logical (96-DPI) pixel
};

// 32-bit RGBA, rows top to bottom, 4 bytes per pixel.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
};

struct TraySettings {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  IconImage icon;
};

struct ShellHandlers {
  std::function<void(WindowKind)> close_requested;  // the user asked to close a window
  std::function<void(std::string_view item_id)> tray_item;  // a tray menu item was chosen
  // The desktop session ends the program (a termination, interrupt or hang-up signal) or the display
  // connection is gone: the program ends as its own Quit does. `why` is for the log.
  std::function<void(std::string_view why)> end_requested;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Connects to the display. Throws Error with one sentence for the user when there is none.
  virtual void open_display() = 0;

  // Any thread, never blocks on the loop: the task runs on the loop's thread, after every task posted
  // before it. Tasks posted before `run` wait for it.
  virtual void post(std::function<void()> task) = 0;

  virtual void set_handlers(ShellHandlers handlers) = 0;

  // Throw Error with the window library's message on failure.
  virtual void create_window(WindowKind kind, const WindowSettings& settings) = 0;
  virtual void make_overlay_window(WindowKind kind) = 0;
  virtual void create_web_view(WindowKind kind, const std::string& url, bool transparent_background) = 0;

  // False when no tray icon could be made; the program then runs without one.
  virtual bool create_tray(const TraySettings& settings) = 0;
  // True while something on the desktop shows tray icons (checked when it matters, it may come and go).
  virtual bool tray_host_present() = 0;

  // Shows the main window and brings it to the front, unless it is minimised (then it stays minimised).
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void iconify_main_window() = 0;

  // Visible: moves and sizes the overlay (physical pixels) and shows it without taking the focus.
  // Not visible: hides it, position and size untouched.
  virtual void show_overlay_window(WindowKind kind, std::int32_t x, std::int32_t y, std::int32_t width,
                                   std::int32_t height, bool visible) = 0;

  // The monitor that holds the main window, or the one nearest to it.
  virtual MonitorInfo main_window_monitor() = 0;
  // The monitor at the screen origin (physical pixels): its full size and its work area, when known.
  virtual ScreenRect origin_monitor_size() = 0;
  virtual std::optional<ScreenRect> origin_work_area() = 0;

  // Runs the loop; returns only if the loop ends by itself.
  virtual void run() = 0;

  // Ends the process at once with the code, without running static destructors while other threads still
  // run. The real shell never returns; the fake records the code and returns.
  virtual void exit_process(int code) = 0;
};

}  // namespace tovren::platform
