// The program's three windows (main, banner, pill) with their web views, and the monitors they are
// placed on.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <spdlog/spdlog.h>

#include "base/error.h"
#include "platform/linux/shell_linux_parts.h"

namespace tovren::platform {

namespace {

constexpr const char* kKindKey = "tovren-window-kind";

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

// The pill as its page draws it: 48 px high, 6 px in from the sides and 4 px down from the top, with
// round ends.
constexpr int kPillInsetX = 6, kPillInsetY = 4, kPillHeight = 48;

// Without a compositor a window cannot be see-through: the pill's window takes the pill's own outline (row
// by row, round ends included) for its shape and for where it takes clicks, and its opaque background
// shows under the page.
void shape_pill(GtkWidget* w, GdkRectangle* alloc, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return;
  const int width = alloc->width - 2 * kPillInsetX;
  const int height = std::min(kPillHeight, alloc->height - 2 * kPillInsetY);
  if (width <= 0 || height <= 0) return;
  const double r = std::min(width, height) / 2.0;
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < height; ++y) {
    const double dy = std::abs(y + 0.5 - height / 2.0);
    const double inset = dy < height / 2.0 - r ? 0.0 : r - std::sqrt(std::max(0.0, r * r - std::pow(dy - (height / 2.0 - r), 2)));
    const int in = static_cast<int>(std::lround(inset));
    const cairo_rectangle_int_t row{kPillInsetX + in, kPillInsetY + y, width - 2 * in, 1};
    if (row.width > 0) cairo_region_union_rectangle(region, &row);
  }
  gdk_window_shape_combine_region(gw, region, 0, 0);
  gdk_window_input_shape_combine_region(gw, region, 0, 0);
  cairo_region_destroy(region);
}

}  // namespace

void LinuxShell::create_window(WindowKind kind, const WindowSettings& s) {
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
    if (kind == WindowKind::Pill && !gdk_screen_is_composited(screen)) {
      // Every frame is painted over the window's own opaque background (the pill's colour), so no state
      // shows through the next one, and the window has the pill's shape.
      GtkCssProvider* css = gtk_css_provider_new();
      gtk_css_provider_load_from_data(css, "window { background-color: #18181B; }", -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
      g_signal_connect(w, "size-allocate", G_CALLBACK(shape_pill), nullptr);
    } else {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
      gtk_widget_set_app_paintable(w, TRUE);
    }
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

void LinuxShell::make_overlay_window(WindowKind kind) {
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

void LinuxShell::create_web_view(WindowKind kind, const std::string& url, bool transparent) {
  GtkWidget* w = windows_[index(kind)];
  if (!w) throw Error("its window does not exist");
  if (!web_views_) web_views_ = load_web_view_module([this] { show_pages_failed(); });
  char error[512] = {0};
  // The banner and the pill are related to the main view, so all three pages live in one web process.
  GtkWidget* related = kind == WindowKind::Main ? nullptr : views_[index(WindowKind::Main)];
  void* v = web_views_->new_view(w, url.c_str(), transparent ? 1 : 0, related, error, sizeof error);
  if (!v) throw Error(error[0] ? error : "the web engine returned no view");
  views_[index(kind)] = static_cast<GtkWidget*>(v);
}

// The main window says it in place of its page; the tray says it too, for a window the user cannot see.
// Everything else (the tray's actions, the hotkey, recording, the local server) goes on without the pages.
void LinuxShell::show_pages_failed() {
  pages_failed_ = true;
  if (GtkWidget* w = windows_[index(WindowKind::Main)]) {
    if (GtkWidget* view = views_[index(WindowKind::Main)]) {
      g_object_ref(view);  // the engine's side still holds it
      gtk_container_remove(GTK_CONTAINER(w), view);
    }
    GtkWidget* label = gtk_label_new(kPagesFailedText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_container_add(GTK_CONTAINER(w), label);
    gtk_widget_show(label);
  }
  add_tray_notice();
}

void LinuxShell::show_main_window() {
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

void LinuxShell::hide_main_window() {
  if (GtkWidget* w = windows_[index(WindowKind::Main)]) gtk_widget_hide(w);
}

void LinuxShell::iconify_main_window() {
  if (GtkWidget* w = windows_[index(WindowKind::Main)]) gtk_window_iconify(GTK_WINDOW(w));
}

void LinuxShell::show_overlay_window(WindowKind kind, std::int32_t x, std::int32_t y, std::int32_t width,
                                     std::int32_t height, bool visible) {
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

MonitorInfo LinuxShell::main_window_monitor() {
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

ScreenRect LinuxShell::origin_monitor_size() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = display ? origin_monitor(display) : nullptr;
  if (!m) return {};
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  return scaled(r, std::max(1, gdk_monitor_get_scale_factor(m)));
}

std::optional<ScreenRect> LinuxShell::origin_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = display ? origin_monitor(display) : nullptr;
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  return scaled(r, std::max(1, gdk_monitor_get_scale_factor(m)));
}

// The monitor at the screen origin plays the part of the primary monitor in the pill's placement; a
// layout without one falls back to the primary monitor, then the first.
GdkMonitor* LinuxShell::origin_monitor(GdkDisplay* display) {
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

gboolean LinuxShell::on_delete(GtkWidget* w, GdkEvent*, gpointer self_ptr) {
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

}  // namespace tovren::platform
