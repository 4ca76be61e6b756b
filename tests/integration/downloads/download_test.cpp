// An export saved by the program's own web view (WebKitGTK) into the user's download folder: the page says
// "Saved" only for a file that is whole on disk, and for a download the disk refuses it says why and leaves
// no part of the file behind.
#include <sys/mount.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/download_name.h"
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
  // So is the system browser: a stand-in that writes down each address it is asked to open.
  static void SetUpTestSuite() {
    config_home = fs::temp_directory_path() / ("tovren-downloads-" + std::to_string(getpid()));
    fs::create_directories(config_home / "data" / "applications");
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    setenv("XDG_DATA_HOME", (config_home / "data").c_str(), 1);
    const fs::path browser = config_home / "browser";
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << (config_home / "opened.txt").string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(config_home / "data" / "applications" / "tovren-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config_home / "mimeapps.list") << "[Default Applications]\n"
                                                  << "x-scheme-handler/http=tovren-test-browser.desktop\n"
                                                  << "x-scheme-handler/https=tovren-test-browser.desktop\n";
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
    platform::set_download_folder_delay_for_tests(0ms);
    // The next test looks for the one main window: this test's goes, with its page.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      if (title && std::string(title) == "Tovren Desktop") gtk_widget_destroy(GTK_WIDGET(w->data));
    }
    g_list_free(windows);
    pump_until([] { return false; }, 200ms);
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

  // The program's main window with its page loaded.
  WebKitWebView* open_app_page() {
    shell = platform::make_linux_shell();
    shell->open_display();
    shell->create_window(platform::WindowKind::Main, ui::main_window_settings());
    shell->create_web_view(platform::WindowKind::Main, ui::page_url(port, "app", state->ui_token), false);
    WebKitWebView* view = main_web_view();
    if (!view) return nullptr;
    const bool loaded = pump_until(
        [&] {
          return evaluate(view, "String(document.readyState === 'complete' && typeof exportTranscript === 'function')") ==
                 "true";
        },
        30s);
    return loaded ? view : nullptr;
  }

  // Every notice the page shows from now on, in order, kept in the page.
  static void record_notices(WebKitWebView* view) {
    evaluate(view,
             "if (!window.__notices) { const shown = showNotice; showNotice = function(text) {"
             " window.__notices.push(String(text)); return shown.apply(this, arguments); }; }"
             " window.__notices = []; 1");
  }
  static std::vector<std::string> notices(WebKitWebView* view) {
    std::vector<std::string> out;
    const auto text = evaluate(view, "window.__notices.join('\\n')").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::shared_ptr<platform::Shell> shell;
  static inline fs::path config_home;
  Display* keep_display = nullptr;
  std::string body;
  std::vector<fs::path> mounts;
  TempDir folders;
};

TEST_F(WebViewDownloads, SavedOnlyForAWholeFileAndAFailureLeavesNothing) {
  WebKitWebView* view = open_app_page();
  ASSERT_TRUE(view);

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

TEST_F(WebViewDownloads, TwoExportsAskedForTogetherAreBothSavedAndBothTold) {
  WebKitWebView* view = open_app_page();
  ASSERT_TRUE(view);
  const fs::path dir = folders.path() / "two";
  fs::create_directories(dir);
  use_download_folder(dir);
  record_notices(view);
  evaluate(view, "exportTranscript('tr_1', 'md'); exportTranscript('tr_1', 'txt'); 1");
  std::vector<std::string> seen;
  pump_until([&] { return (seen = notices(view)).size() >= 2; }, 30s);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Saved transcript-tr_1.md to your Downloads folder.",
                                            "Saved transcript-tr_1.txt to your Downloads folder."}));
  for (const char* name : {"transcript-tr_1.md", "transcript-tr_1.txt"}) {
    EXPECT_TRUE(fs::exists(dir / name) && file_text(dir / name) == body) << name;
  }
}

TEST_F(WebViewDownloads, ASlowFolderNeverStopsTheWindowsAndAUsersFileIsNeverReplaced) {
  WebKitWebView* view = open_app_page();
  ASSERT_TRUE(view);
  // Every step on the folder takes 1.5 s, as on a slow network share; the window thread must not wait.
  platform::set_download_folder_delay_for_tests(1500ms);
  struct Case {
    const char* name;
    bool taken_before;     // the user's file is there when the export starts
    bool taken_meanwhile;  // ... or appears while the export is written
  } cases[] = {{"taken before", true, false}, {"taken meanwhile", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folders.path() / c.name;
    fs::create_directories(dir);
    use_download_folder(dir);
    const fs::path users = dir / "transcript-tr_1.md";
    if (c.taken_before) std::ofstream(users) << "my own notes";
    record_notices(view);
    evaluate(view, "exportTranscript('tr_1', 'md'); 1");
    // The longest the window thread went without serving its loop while the export ran.
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    bool placed = false;
    pump_until(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          longest = std::max(longest, now - last);
          last = now;
          if (c.taken_meanwhile && !placed) {
            for (const auto& e : fs::directory_iterator(dir)) {
              if (e.path().extension() != ".part") continue;
              std::ofstream(users) << "my own notes";
              placed = true;
            }
          }
          return !notices(view).empty();
        },
        30s);
    EXPECT_EQ(notices(view), (std::vector<std::string>{"Saved transcript-tr_1 (1).md to your Downloads folder."}));
    EXPECT_EQ(file_text(users), "my own notes");
    EXPECT_TRUE(file_text(dir / "transcript-tr_1 (1).md") == body);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);  // nothing else left behind
    EXPECT_LT(longest, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  }
}

TEST_F(WebViewDownloads, TheWindowShowsOnlyTheProgramsPagesAndOpensLinksToTheWebInTheBrowser) {
  WebKitWebView* view = open_app_page();
  ASSERT_TRUE(view);
  const std::string page = webkit_web_view_get_uri(view);
  struct Case {
    const char* name;
    std::string script;
    const char* opened;  // what the browser is asked to open, if anything
  } cases[] = {
      {"a script sends the window to the web", "location.href = 'https://example.invalid/away'; 1", nullptr},
      {"a link to the web", "const a = document.createElement('a'); a.href = 'https://example.invalid/link';"
                            " document.body.appendChild(a); a.click(); a.remove(); 1",
       "https://example.invalid/link"},
      {"a file", "location.href = 'file:///etc/hostname'; 1", nullptr},
      {"a page made up on the spot", "location.href = 'data:text/html,<p>elsewhere</p>'; 1", nullptr},
  };
  const fs::path opened = config_home / "opened.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(opened);
    evaluate(view, "window.__stillHere = true; 1");
    evaluate(view, c.script);
    if (c.opened) {
      EXPECT_TRUE(pump_until([&] { return file_text(opened) == std::string(c.opened) + "\n"; }, 10s))
          << file_text(opened);
    } else {
      pump_until([] { return false; }, 1500ms);
      EXPECT_FALSE(fs::exists(opened)) << file_text(opened);
    }
    EXPECT_EQ(webkit_web_view_get_uri(view), page);
    EXPECT_EQ(evaluate(view, "String(window.__stillHere === true && window.tovrenReportsDownloads === true)"), "true");
  }
}

}  // namespace
}  // namespace tovren::test
