// The tray icon and its menu, and the check whether any tray host shows it.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "platform/linux/shell_linux_parts.h"

namespace tovren::platform {

namespace {

constexpr const char* kItemKey = "tovren-tray-item";
constexpr const char* kTrayIconName = "tovren-desktop-tray";

std::string take_error(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

// Puts `dir` on the default icon theme's search path, once.
void add_icon_dir_to_theme(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = paths[i] && dir.string() == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

bool LinuxShell::create_tray(const TraySettings& t) {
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
    menu_ = menu;
    if (pages_failed_) add_tray_notice();
    // With no tray host on the session bus the indicator shows a status icon of its own, and first looks
    // for our icon folder on the default icon theme's search path; that look reads past the end of the
    // path's array when the folder is not on it (the program then dies under AddressSanitizer, and reads
    // stray memory otherwise). On the path already, the look stops at it.
    add_icon_dir_to_theme(dir);
    AppIndicator* indicator = app_indicator_new_with_path("tovren-desktop", kTrayIconName,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator) return false;
    app_indicator_set_title(indicator, t.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = indicator;
    return true;
  } catch (const std::exception& e) {
    spdlog::debug("Tray icon not made: {}", e.what());
    return false;
  }
}

// An item that cannot be chosen, at the top of the menu: it only tells.
void LinuxShell::add_tray_notice() {
  if (!menu_ || tray_notice_) return;
  tray_notice_ = gtk_menu_item_new_with_label(kTrayPagesFailedText);
  gtk_widget_set_sensitive(tray_notice_, FALSE);
  gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), tray_notice_);
  gtk_widget_show(tray_notice_);
}

bool LinuxShell::tray_host_present() {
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

std::filesystem::path LinuxShell::icon_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / "tovren-desktop";
  return std::filesystem::path(g_get_user_cache_dir()) / "tovren-desktop";
}

void LinuxShell::on_menu_item(GtkMenuItem* item, gpointer self_ptr) {
  auto* self = static_cast<LinuxShell*>(self_ptr);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
  if (!id || !self->handlers_.tray_item) return;
  try {
    self->handlers_.tray_item(id);
  } catch (const std::exception& e) {
    spdlog::warn("Tray action failed: {}", e.what());
  }
}

}  // namespace tovren::platform
