#include "platform/linux/shell_linux.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "platform/download_name.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/shell_webkit/web_view_module.h"

namespace tovren::platform {

namespace {

constexpr const char* kKindKey = "tovren-window-kind";
constexpr const char* kItemKey = "tovren-tray-item";
constexpr const char* kTrayIconName = "tovren-desktop-tray";
constexpr const char* kWebViewModuleName = "tovren-desktop-webview.so";

std::string take_error(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

ScreenRect scaled(const GdkRectangle& r, int f) { return {r.x * f, r.y * f, r.width * f, r.height * f}; }

// Desktop text scale on top of the integer window scale (Xft DPI over 96), as "DPI / 96" elsewhere.
double text_scale() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return 1.0;
  gint dpi = -1;
  g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  if (dpi <= 0) return 1.0;
  return dpi / 1024.0 / 96.0;
}

std::filesystem::path download_dir() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// The module's way back into the program: a fresh file in the download folder for each download.
char* module_download_path(const char* suggested) {
  try {
    const auto dir = download_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = platform::unique_download_path(dir, platform::download_file_name(suggested ? suggested : ""),
                                               [](const std::filesystem::path& p) {
                                                 std::error_code e;
                                                 return std::filesystem::exists(std::filesystem::symlink_status(p, e));
                                               });
    return strdup(path.c_str());
  } catch (const std::exception& e) {
    spdlog::warn("Download refused: {}", e.what());
    return nullptr;
  }
}

void module_log(int level, const char* message) {
  if (level > 0) {
    spdlog::warn("{}", message ? message : "");
  } else {
    spdlog::info("{}", message ? message : "");
  }
}

const TovrenWebViewHost kWebViewHost{TOVREN_WEB_VIEW_MODULE_ABI, &module_download_path, &module_log};

// Where the web-view module is: beside the executable when installed, else where the build put it.
std::vector<std::filesystem::path> web_view_module_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(exe.parent_path() / kWebViewModuleName);
#ifdef TOVREN_WEB_VIEW_MODULE_PATH
  out.emplace_back(TOVREN_WEB_VIEW_MODULE_PATH);
#endif
  return out;
}

// The program's own process draws its windows with cairo; the pages are drawn by the web engine's web
// processes, which keep the graphics driver. Without these two settings the toolkit's GL probe and the
// web engine's EGL display each load the driver stack into this process as well (with the software
// rasteriser: its compiler and ~10 MB of relocated data) although nothing here renders with it; the
// engine then hands its pages over in shared memory. They are set before any thread starts and taken out
// again once the toolkit and the engine have read them, so that no child process inherits them. A value
// the user set is left alone.
struct OwnSetting {
  const char* name;
  const char* value;
  bool ours = false;
};
OwnSetting g_toolkit_gl{"GDK_GL", "disable"};
// An EGL vendor list naming no vendor: the engine's EGL display in this process finds no driver.
OwnSetting g_engine_egl{"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/tovren-desktop-no-egl-vendor.json"};

void take_out(OwnSetting& setting) {
  if (!setting.ours) return;
  // Removing a name shifts the environment in place; nothing is freed under a concurrent reader.
  unsetenv(setting.name);
  setting.ours = false;
}

// The two entry points of the web-view module, loaded once for the life of the process.
struct WebViewModule {
  TovrenWebViewNewFn new_view = nullptr;
};

WebViewModule load_web_view_module() {
  std::string failures;
  for (const auto& path : web_view_module_candidates()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // Global, as if linked: the engine's own plug-ins resolve against the libraries it brought.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      const char* why = dlerror();
      failures += std::string(failures.empty() ? "" : "; ") + (why ? why : path.string());
      continue;
    }
    auto init = reinterpret_cast<TovrenWebViewsInitFn>(dlsym(handle, TOVREN_WEB_VIEWS_INIT_SYMBOL));
    auto make = reinterpret_cast<TovrenWebViewNewFn>(dlsym(handle, TOVREN_WEB_VIEW_NEW_SYMBOL));
    const bool ready = init && make && init(&kWebViewHost);
    take_out(g_engine_egl);  // the engine's context, and with it its display, exists now
    if (!ready) {
      failures += std::string(failures.empty() ? "" : "; ") + path.string() + " is not this program's web engine";
      continue;
    }
    return {make};
  }
  throw Error("the web engine could not be loaded (" +
              (failures.empty() ? std::string(kWebViewModuleName) + " not found" : failures) + ")");
}

class LinuxShell final : public Shell {
 public:
  // A cheap check, so that a start without a display fails before anything else starts; the toolkit itself
  // is set up when the first window is made.
  void open_display() override {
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

  void ensure_toolkit() {
    if (opened_) return;
    gdk_set_allowed_backends("x11");
    g_set_prgname("tovren-desktop");
    g_set_application_name("Tovren Desktop");
    const bool opened = gtk_init_check(nullptr, nullptr);
    // GTK takes the whole locale from the environment; numbers the program writes (labels, JSON, cloud
    // queries, logs) and reads must not follow a desktop that uses decimal commas.
    setlocale(LC_NUMERIC, "C");
    take_out(g_toolkit_gl);
    if (!opened) {
      const char* display = std::getenv("DISPLAY");
      throw Error(std::string("Cannot open the X11 display \"") + (display ? display : "") + "\"");
    }
    opened_ = true;
  }

  void post(std::function<void()> task) override {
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

  void set_handlers(ShellHandlers handlers) override { handlers_ = std::move(handlers); }

  void create_window(WindowKind kind, const WindowSettings& s) override {
    ensure_toolkit();
    // Overlays are managed toplevels: a popup would be ignored by the window manager, whose stacking then
    // lets any window raised later cover the banner or the pill.
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w) throw Error("the window library returned no window");
    auto* win = GTK_WINDOW(w);
    gtk_window_set_title(win, s.title.c_str());
    gtk_window_set_default_size(win, s.width, s.height);
    if (s.min_width > 0 || s.min_height > 0) {
      GdkGeometry geo{};
      geo.min_width = s.min_width;
      geo.min_height = s.min_height;
      gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (s.overlay) {
      // Everything the window manager reads when it first manages the window is set before the first map:
      // no frame, an overlay type, above normal windows on every workspace, out of the task bar and the
      // window switcher, never focused (typing must keep going to the user's application), and placed
      // where the program puts it.
      gtk_window_set_decorated(win, FALSE);
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
      gtk_window_set_keep_above(win, TRUE);
      gtk_window_stick(win);
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
      GdkGeometry none{};
      gtk_window_set_geometry_hints(win, nullptr, &none, GDK_HINT_USER_POS);
      GdkScreen* screen = gtk_widget_get_screen(w);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
      gtk_widget_set_app_paintable(w, TRUE);
      gtk_window_set_accept_focus(win, FALSE);
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_drag_dest_unset(w);
    }
    g_object_set_data(G_OBJECT(w), kKindKey, GINT_TO_POINTER(static_cast<int>(kind) + 1));
    g_signal_connect(w, "delete-event", G_CALLBACK(&LinuxShell::on_delete), this);
    windows_[index(kind)] = w;
    if (s.visible) {
      gtk_widget_show(w);
    } else {
      gtk_widget_realize(w);  // exists on the display, unmapped until placed
    }
  }

  void make_overlay_window(WindowKind kind) override {
    GtkWidget* w = windows_[index(kind)];
    if (!w) return;
    auto* win = GTK_WINDOW(w);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_accept_focus(win, FALSE);
    if (GdkWindow* gw = gtk_widget_get_window(w)) {
      gdk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
      gdk_window_set_keep_above(gw, TRUE);
    }
  }

  void create_web_view(WindowKind kind, const std::string& url, bool transparent) override {
    GtkWidget* w = windows_[index(kind)];
    if (!w) throw Error("its window does not exist");
    if (!web_views_) web_views_ = load_web_view_module();
    char error[512] = {0};
    // The banner and the pill are related to the main view, so all three pages live in one web process.
    GtkWidget* related = kind == WindowKind::Main ? nullptr : views_[index(WindowKind::Main)];
    void* v = web_views_->new_view(w, url.c_str(), transparent ? 1 : 0, related, error, sizeof error);
    if (!v) throw Error(error[0] ? error : "the web engine returned no view");
    views_[index(kind)] = static_cast<GtkWidget*>(v);
  }

  bool create_tray(const TraySettings& t) override {
    try {
      const std::filesystem::path dir = icon_dir();
      create_private_dirs(dir);
      icon_bytes_ = t.icon.rgba;  // the pixbuf borrows these bytes for the life of the process
      if (icon_bytes_.size() != static_cast<std::size_t>(t.icon.width) * t.icon.height * 4) return false;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon_bytes_.data(), GDK_COLORSPACE_RGB, TRUE, 8, t.icon.width,
                                                   t.icon.height, t.icon.width * 4, nullptr, nullptr);
      if (!pixbuf) return false;
      gchar* png = nullptr;
      gsize png_len = 0;
      GError* err = nullptr;
      const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_len, "png", &err, nullptr);
      if (GtkWidget* main = windows_[index(WindowKind::Main)]) gtk_window_set_icon(GTK_WINDOW(main), pixbuf);
      g_object_unref(pixbuf);
      if (!saved) {
        spdlog::debug("Tray icon not made: {}", take_error(err));
        return false;
      }
      const std::string bytes(png, png_len);
      g_free(png);
      atomic_write_file(dir / (std::string(kTrayIconName) + ".png"), kTrayIconName, bytes);

      GtkWidget* menu = gtk_menu_new();
      for (const auto& item : t.items) {
        GtkWidget* mi = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.separator) {
          g_object_set_data_full(G_OBJECT(mi), kItemKey, g_strdup(item.id.c_str()), g_free);
          g_signal_connect(mi, "activate", G_CALLBACK(&LinuxShell::on_menu_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      }
      gtk_widget_show_all(menu);
      AppIndicator* indicator = app_indicator_new_with_path("tovren-desktop", kTrayIconName,
                                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
      if (!indicator) return false;
      app_indicator_set_title(indicator, t.tooltip.c_str());
      app_indicator_set_menu(indicator, GTK_MENU(menu));
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      indicator_ = indicator;
      menu_ = menu;
      return true;
    } catch (const std::exception& e) {
      spdlog::debug("Tray icon not made: {}", e.what());
      return false;
    }
  }

  bool tray_host_present() override {
    if (!indicator_) return false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500,
          nullptr, nullptr);
      g_object_unref(bus);
      if (reply) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned) return true;
      }
    }
    // The older embedding tray, which the indicator falls back to.
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xd = GDK_DISPLAY_XDISPLAY(display);
    const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xd));
    return XGetSelectionOwner(xd, XInternAtom(xd, sel.c_str(), False)) != None;
  }

  void show_main_window() override {
    GtkWidget* w = windows_[index(WindowKind::Main)];
    if (!w) return;
    gtk_widget_show(w);
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return;
    const bool minimised = (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (minimised || gtk_window_is_active(GTK_WINDOW(w))) return;
    // A fresh server time stamp, so the window manager treats it as a current user request.
    gdk_window_focus(gw, GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME);
  }

  void hide_main_window() override {
    if (GtkWidget* w = windows_[index(WindowKind::Main)]) gtk_widget_hide(w);
  }

  void iconify_main_window() override {
    if (GtkWidget* w = windows_[index(WindowKind::Main)]) gtk_window_iconify(GTK_WINDOW(w));
  }

  void show_overlay_window(WindowKind kind, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                           bool visible) override {
    GtkWidget* w = windows_[index(kind)];
    if (!w) return;
    if (!visible) {
      gtk_widget_hide(w);
      return;
    }
    const int f = std::max(1, gtk_widget_get_scale_factor(w));
    gtk_window_move(GTK_WINDOW(w), x / f, y / f);
    gtk_window_resize(GTK_WINDOW(w), std::max(1, width / f), std::max(1, height / f));
    gtk_widget_show(w);
    if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_raise(gw);
  }

  MonitorInfo main_window_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* m = nullptr;
    GtkWidget* w = windows_[index(WindowKind::Main)];
    if (w && gtk_widget_get_realized(w)) m = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w));
    if (!m) m = origin_monitor(display);
    if (!m) return {};
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int f = std::max(1, gdk_monitor_get_scale_factor(m));
    return {scaled(r, f), f * text_scale()};
  }

  ScreenRect origin_monitor_size() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? origin_monitor(display) : nullptr;
    if (!m) return {};
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    return scaled(r, std::max(1, gdk_monitor_get_scale_factor(m)));
  }

  std::optional<ScreenRect> origin_work_area() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? origin_monitor(display) : nullptr;
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    return scaled(r, std::max(1, gdk_monitor_get_scale_factor(m)));
  }

  void run() override {
    if (!opened_) return;
    gtk_main();
  }

  void exit_process(int code) override {
    // Only the output streams: flushing every stream would wait on a reader blocked in stdin.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }

 private:
  static int index(WindowKind kind) { return static_cast<int>(kind); }

  // The monitor at the screen origin plays the part of the primary monitor in the pill's placement; a
  // layout without one falls back to the primary monitor, then the first.
  static GdkMonitor* origin_monitor(GdkDisplay* display) {
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      if (r.x == 0 && r.y == 0) return m;
    }
    if (GdkMonitor* p = gdk_display_get_primary_monitor(display)) return p;
    return n > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
  }

  static std::filesystem::path icon_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::filesystem::path(runtime) / "tovren-desktop";
    return std::filesystem::path(g_get_user_cache_dir()) / "tovren-desktop";
  }

  static gboolean drain(gpointer self_ptr) {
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

  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<LinuxShell*>(self_ptr);
    const int k = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kKindKey)) - 1;
    if (k >= 0 && self->handlers_.close_requested) {
      try {
        self->handlers_.close_requested(static_cast<WindowKind>(k));
      } catch (const std::exception& e) {
        spdlog::warn("Close request failed: {}", e.what());
      }
    }
    return TRUE;  // the handler decides; the window is never destroyed by the toolkit
  }

  static void on_menu_item(GtkMenuItem* item, gpointer self_ptr) {
    auto* self = static_cast<LinuxShell*>(self_ptr);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
    if (!id || !self->handlers_.tray_item) return;
    try {
      self->handlers_.tray_item(id);
    } catch (const std::exception& e) {
      spdlog::warn("Tray action failed: {}", e.what());
    }
  }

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

}  // namespace

std::shared_ptr<Shell> make_linux_shell() { return std::make_shared<LinuxShell>(); }

void prepare_linux_process() {
  for (OwnSetting* setting : {&g_toolkit_gl, &g_engine_egl}) {
    if (std::getenv(setting->name)) continue;
    setting->ours = setenv(setting->name, setting->value, 0) == 0;
  }
  // The web engine's periodic memory probe only matters for browsers with many pages.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

}  // namespace tovren::platform
