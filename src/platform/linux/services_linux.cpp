/*
 * Ties the program to the user's desktop: it registers the link handler, finds the download
 * folder, and opens web addresses and sound settings. Registration writes a desktop entry for the
 * running executable and then makes that entry the default for the link type, so the file must be
 * in place before GIO loads it. GIO and spawn failures end in a debug log entry, not in an error
 * for the caller.
 */
#include "platform/linux/services_linux.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "platform/desktop_entry.h"
#include "platform/services.h"

namespace tovren::platform {

namespace {

// Takes ownership of the error: the message is copied before the error is freed, and the caller
// must not use the pointer afterwards. Null gives "unknown error".
std::string take_error(GError* err) {
  std::string m = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

// Starts the first installed program of the list with its arguments (no shell involved).
bool spawn_first_installed(const std::vector<std::vector<std::string>>& candidates) {
  for (const auto& argv_text : candidates) {
    gchar* path = g_find_program_in_path(argv_text.front().c_str());
    if (!path) continue;
    // The entries borrow their text from the path and the candidate list, so both must outlive the
    // spawn call; the path is freed only after it. The closing null is what ends the list for the
    // spawn.
    std::vector<gchar*> argv;
    argv.push_back(path);
    for (std::size_t i = 1; i < argv_text.size(); ++i) argv.push_back(const_cast<gchar*>(argv_text[i].c_str()));
    argv.push_back(nullptr);
    GError* err = nullptr;
    const gboolean ok = g_spawn_async(
        nullptr, argv.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
        nullptr, &err);
    g_free(path);
    // Success means only that the program was started. If it exits right away, the next candidate
    // is not tried; one that is installed but cannot be started does pass the turn on.
    if (ok) return true;
    spdlog::debug("Could not start {}: {}", argv_text.front(), take_error(err));
  }
  return false;
}

class LinuxDesktopServices final : public DesktopServices {
 public:
  void register_url_protocol() override {
    try {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec || !std::filesystem::exists(exe, ec)) return;  // replaced or unlinked: nothing to point at
      const auto text = platform::desktop_entry_text(exe.string());
      if (!text) {
        spdlog::debug("The executable's path cannot be written into a desktop entry");
        return;
      }
      const std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
      std::filesystem::create_directories(dir);
      const auto file = dir / platform::kDesktopEntryFileName;
      atomic_write_file(file, "tovren-desktop", *text);
      // Null when GIO cannot load the entry just written; the file then stays, but the default
      // handler is left as it was.
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
      if (!info) return;
      GError* err = nullptr;
      const std::string mime(platform::kUrlSchemeMimeType);
      if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &err)) {
        spdlog::debug("Could not make the link handler the default: {}", take_error(err));
      }
      g_object_unref(info);
    } catch (const std::exception& e) {
      spdlog::debug("Could not register the link handler: {}", e.what());
    }
  }

  std::optional<std::filesystem::path> download_folder() override {
    const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // Without a configured download folder the answer is "Downloads" under the home directory.
    // Neither path is checked for existence or created here.
    if (d && *d) return std::filesystem::path(d);
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
  }

  void open_uri(std::string_view uri) override {
    if (!platform::is_web_uri(uri)) {
      spdlog::debug("Refused to open an address that is not http or https");
      return;
    }
    // A string_view need not end in a null character, which the GIO call relies on, hence the
    // copy.
    const std::string text(uri);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
      spdlog::debug("Could not open the address: {}", take_error(err));
    }
  }

  void open_settings(SettingsPage page) override {
    if (page == SettingsPage::Microphone) {
      // Order is preference: the first program found on the path that starts wins. The result is
      // dropped, so with none of the three installed the request does nothing.
      spawn_first_installed({{"gnome-control-center", "microphone"},
                             {"systemsettings", "kcm_pulseaudio"},
                             {"pavucontrol", "--tab=4"}});
    } else {
      spawn_first_installed({{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol"}});
    }
  }
};

}  // namespace

std::shared_ptr<DesktopServices> make_linux_desktop_services() { return std::make_shared<LinuxDesktopServices>(); }

}  // namespace tovren::platform
