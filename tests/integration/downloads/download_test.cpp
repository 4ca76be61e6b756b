// An export saved by the program's own web view (WebKitGTK) into the user's download folder: the page says
// "Saved" only for a file that is whole on disk, and for a download the disk refuses it says why and leaves
// no part of the file behind.
#include <sys/mount.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/shell_linux.h"
#include "support/fake_cloud.h"
#include "support/route_fixture.h"
#include "support/temp_dir.h"
#include "support/window_system.h"
#include "ui/shell_loop.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a script in the page and returns its value as text (nullopt when it threw or did not answer).
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          gchar* s = jsc_value_to_string(value);
          r->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, 10s);
  return result.text;
}

WebKitWebView* main_web_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (title && std::string(title) == "Tovren Desktop" && child && WEBKIT_IS_WEB_VIEW(child))
      found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class WebViewDownloads : public LocalRoutesTest {
 protected:
  // The download folder is read from the user's folder settings; they point into the test's own folder.
  static void SetUpTestSuite() {
    config_home = fs::temp_directory_path() / ("tovren-downloads-" + std::to_string(getpid()));
    fs::create_directories(config_home);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(config_home, ec);
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test)";
    // A test display server resets when its last client leaves, and refuses clients while it does: the
    // shell's first look at the display would be that client. This connection stays for the test.
    for (int tries = 0; !keep_display && tries < 50; ++tries) {
      keep_display = XOpenDisplay(nullptr);
      if (!keep_display) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(keep_display) << "the test display does not answer";
    LocalRoutesTest::SetUp();
    sign_in();
    cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Planning"}, {"text", "Hello"}});
    // Larger than what the program answers whole, so the file is passed on as it arrives.
    body.resize(3u * 1024 * 1024);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    Fault f;
    f.status = 200;
    f.body = body;
    f.content_type = "text/markdown; charset=utf-8";
    f.framing = "chunked";
    f.times = -1;
    cloud.inject("GET", "/api/transcripts/*/export", f);
  }
  void TearDown() override {
    for (const auto& m : mounts) umount2(m.c_str(), MNT_DETACH);
    if (std::getenv("DISPLAY")) LocalRoutesTest::TearDown();
    if (keep_display) XCloseDisplay(keep_display);
  }

  void use_download_folder(const fs::path& dir) {
    std::ofstream(config_home / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << dir.string() << "\"\n";
    g_reload_user_special_dirs_cache();
  }

  // The page's export of tr_1 as Markdown, and the notice it ends with.
  std::string export_notice(WebKitWebView* view) {
    evaluate(view, "document.getElementById('noticeText').textContent = ''; exportTranscript('tr_1', 'md'); 1");
    std::string notice;
    pump_until(
        [&] {
          notice = evaluate(view, "document.getElementById('noticeText').textContent").value_or("");
          return !notice.empty();
        },
        30s);
    return notice;
  }

  static inline fs::path config_home;
  Display* keep_display = nullptr;
  std::string body;
  std::vector<fs::path> mounts;
  TempDir folders;
};

TEST_F(WebViewDownloads, SavedOnlyForAWholeFileAndAFailureLeavesNothing) {
  auto shell = platform::make_linux_shell();
  shell->open_display();
  shell->create_window(platform::WindowKind::Main, ui::main_window_settings());
  shell->create_web_view(platform::WindowKind::Main, ui::page_url(port, "app", state->ui_token), false);
  WebKitWebView* view = main_web_view();
  ASSERT_TRUE(view);
  ASSERT_TRUE(pump_until(
      [&] {
        return evaluate(view, "String(document.readyState === 'complete' && typeof exportTranscript === 'function')") ==
               "true";
      },
      30s));

  struct Case {
    const char* name;
    const char* mount_options;  // a small file system of its own, or none
    unsigned long mount_flags;
    std::string notice;
  } cases[] = {
      {"writable", nullptr, 0, "Saved transcript-tr_1.md to your Downloads folder."},
      {"not writable", "size=1m", MS_RDONLY, "Export failed: your Downloads folder is not writable."},
      {"fills", "size=1m", 0, "Export failed: the disk is full."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folders.path() / c.name;
    fs::create_directories(dir);
    if (c.mount_options) {
      if (mount("tmpfs", dir.c_str(), "tmpfs", c.mount_flags, c.mount_options) != 0) {
        std::cout << "skipped '" << c.name << "': mounting a small file system was refused\n";
        continue;
      }
      mounts.push_back(dir);
    }
    use_download_folder(dir);
    EXPECT_EQ(export_notice(view), c.notice);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    if (c.notice.rfind("Saved", 0) == 0) {
      // Said once the file is whole: it is there by then.
      EXPECT_EQ(files.size(), 1u);
      if (files.size() != 1) continue;
      EXPECT_EQ(files[0].filename(), "transcript-tr_1.md");
      EXPECT_TRUE(file_text(files[0]) == body) << fs::file_size(files[0]);
    } else {
      for (const auto& f : files) ADD_FAILURE() << "left behind: " << f.filename() << " " << fs::file_size(f);
    }
  }
}

}  // namespace
}  // namespace tovren::test
