#include "platform/linux/webkit_loader.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/error.h"
#include "platform/download_name.h"
#include "platform/linux/webkit_env.h"
#include "platform/services.h"

namespace tovren::platform {

namespace {

constexpr const char* kWebViewModuleName = "tovren-desktop-webview.so";

std::filesystem::path download_dir() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

char* copy_text(const std::string& s) { return strdup(s.c_str()); }

// The module's way back into the program for downloads, on a worker thread: a file of our own in the
// download folder for each download.
void* module_download_begin(const char* suggested, char** part, char** why) {
  try {
    auto file = std::make_unique<DownloadFile>(
        DownloadFile::create(download_dir(), download_file_name(suggested ? suggested : "")));
    *part = copy_text(file->part().string());
    return file.release();
  } catch (const DownloadRefused& e) {
    spdlog::warn("Download refused: {}", e.what());
    *why = copy_text(e.what());
  } catch (const std::exception& e) {
    spdlog::warn("Download refused: {}", e.what());
    *why = copy_text("your Downloads folder could not be used");
  }
  return nullptr;
}

char* module_download_finish(void* handle, unsigned long long received, char** why) {
  std::unique_ptr<DownloadFile> file(static_cast<DownloadFile*>(handle));
  try {
    return copy_text(file->publish(received));
  } catch (const DownloadRefused& e) {
    *why = copy_text(e.what());
  } catch (const std::exception&) {
    *why = copy_text("the file could not be written");
  }
  return nullptr;
}

char* module_download_fail(void* handle, unsigned long long size) {
  std::unique_ptr<DownloadFile> file(static_cast<DownloadFile*>(handle));
  return copy_text(file->fail(size));
}

// What a link to the web in a page opens: the system browser, as the pages' own "open on the web" does.
// Asynchronous: the toolkit's thread never waits for a browser to start.
void module_open_external(const char* uri) {
  if (!uri || !is_web_uri(uri)) return;
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, [](GObject*, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
      spdlog::debug("Could not open the address: {}", err && err->message ? err->message : "unknown error");
      if (err) g_error_free(err);
    }
  }, nullptr);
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

const TovrenWebViewHost kWebViewHost{TOVREN_WEB_VIEW_MODULE_ABI, &module_download_begin, &module_download_finish,
                                     &module_download_fail,  &module_log, &module_pages_failed,
                                     &module_open_external};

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
