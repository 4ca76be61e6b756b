#include "platform/linux/webkit_loader.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/error.h"
#include "platform/download_name.h"
#include "platform/linux/webkit_env.h"

namespace tovren::platform {

namespace {

constexpr const char* kWebViewModuleName = "tovren-desktop-webview.so";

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

std::function<void()> g_pages_failed;

void module_pages_failed() {
  if (g_pages_failed) g_pages_failed();
}

const TovrenWebViewHost kWebViewHost{TOVREN_WEB_VIEW_MODULE_ABI, &module_download_path, &module_log,
                                     &module_pages_failed};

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

}  // namespace

WebViewModule load_web_view_module(std::function<void()> pages_failed) {
  g_pages_failed = std::move(pages_failed);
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
    take_out_engine_egl();  // the engine's context, and with it its display, exists now
    if (!ready) {
      failures += std::string(failures.empty() ? "" : "; ") + path.string() + " is not this program's web engine";
      continue;
    }
    return {make};
  }
  throw Error("the web engine could not be loaded (" +
              (failures.empty() ? std::string(kWebViewModuleName) + " not found" : failures) + ")");
}

}  // namespace tovren::platform
