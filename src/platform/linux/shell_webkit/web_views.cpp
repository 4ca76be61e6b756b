// The web views of the desktop shell (WebKitGTK), built as a module that the shell loads on first use.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/shell_webkit/web_view_module.h"

namespace {

const TovrenWebViewHost* g_host = nullptr;

void host_log(int level, const char* message) {
  if (g_host && g_host->log) g_host->log(level, message);
}

// What the page that asked for a download hears of it. The page hands the web view a file and cannot see
// the disk: it says "Saved" only once it is told the file is whole in the download folder, and says why
// otherwise. It is also told when the download has started: the engine starts only the last of two
// downloads asked for together, so the page hands over the next one only then.
// Set in every page of the program's before its scripts run, so a page knows that it will be told.
constexpr const char* kReportsDownloadsScript = "window.tovrenReportsDownloads = true;";

void append_json_string(GString* out, const char* text) {
  g_string_append_c(out, '"');
  for (const char* p = text ? text : ""; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      g_string_append_printf(out, "\\u%04x", c);
    } else {
      g_string_append_c(out, static_cast<char>(c));
    }
  }
  g_string_append_c(out, '"');
}

// `fields` is the rest of the event's detail after its address, as JSON members.
void tell_page(WebKitDownload* download, const char* fields) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  GString* script = g_string_new("window.dispatchEvent(new CustomEvent(\"tovren-download\", {detail: {uri: ");
  append_json_string(script, uri);
  g_string_append(script, fields);
  g_string_append(script, "}}));");
  webkit_web_view_evaluate_javascript(view, script->str, static_cast<gssize>(script->len), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  g_string_free(script, TRUE);
}

void tell_page_outcome(WebKitDownload* download, const char* saved_name, const char* failure) {
  GString* fields = g_string_new(saved_name ? ", ok: true, name: " : ", ok: false, reason: ");
  append_json_string(fields, saved_name ? saved_name : failure);
  tell_page(download, fields->str);
  g_string_free(fields, TRUE);
}

void log_line(int level, const char* format, const char* value) {
  gchar* line = g_strdup_printf(format, value ? value : "");
  host_log(level, line);
  g_free(line);
}

// Work on the download folder runs on a worker thread (a slow or hung folder, a network share, must not
// stop the windows); `done` follows on the toolkit's thread. The download is held until then.
struct FolderJob {
  WebKitDownload* download;
  std::function<void()> work;
  std::function<void()> done;
};

void off_the_window_thread(WebKitDownload* download, std::function<void()> work, std::function<void()> done) {
  auto* job = new FolderJob{WEBKIT_DOWNLOAD(g_object_ref(download)), std::move(work), std::move(done)};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* j = static_cast<FolderJob*>(data);
        (void)result;
        j->done();
        g_object_unref(j->download);
        delete j;
      },
      job);
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    static_cast<FolderJob*>(data)->work();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

gchar* take_host_text(char* text) {
  gchar* copy = g_strdup(text);
  std::free(text);
  return copy;
}

// A download from its start to the one report the page gets.
struct DownloadRecord {
  void* file = nullptr;        // the host's file for it, once made
  gchar* failure = nullptr;    // what the page is told, once known
  bool making_file = false;    // the file is being made
  bool finished = false;       // the engine is done with the download
  bool failed = false;         // ... and it failed
  bool wrote_badly = false;    // ... in writing the file (the folder knows why)
  ~DownloadRecord() { g_free(failure); }
};
constexpr const char* kRecordKey = "tovren-download-record";

DownloadRecord* record_of(WebKitDownload* download) {
  return static_cast<DownloadRecord*>(g_object_get_data(G_OBJECT(download), kRecordKey));
}

// The engine is done and the file is made (or could not be): the file is kept under its name or removed,
// and then the page hears how it ended.
void conclude(WebKitDownload* download) {
  DownloadRecord* r = record_of(download);
  void* file = std::exchange(r->file, nullptr);
  const guint64 received = webkit_download_get_received_data_length(download);
  if (!r->failed && !r->failure && file) {
    struct Outcome {
      char* name = nullptr;
      char* why = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    off_the_window_thread(
        download, [file, received, outcome] {
          outcome->name = g_host->download_finish(file, received, &outcome->why);
        },
        [download, outcome] {
          gchar* name = take_host_text(outcome->name);
          gchar* why = take_host_text(outcome->why);
          if (!name) log_line(1, "A download did not reach the disk whole: %s", why);
          tell_page_outcome(download, name, why ? why : "the file could not be written");
          g_free(name);
          g_free(why);
        });
    return;
  }
  if (!file) {
    tell_page_outcome(download, nullptr, r->failure ? r->failure : "your Downloads folder could not be used");
    return;
  }
  guint64 size = received;
  if (WebKitURIResponse* response = webkit_download_get_response(download))
    size = std::max<guint64>(size, webkit_uri_response_get_content_length(response));
  auto why = std::make_shared<char*>(nullptr);
  off_the_window_thread(
      download, [file, size, why] { *why = g_host->download_fail(file, size); },
      [download, why] {
        DownloadRecord* rec = record_of(download);
        gchar* folder = take_host_text(*why);
        const char* reason = rec->failure ? rec->failure : (rec->wrote_badly && folder ? folder : "the file could not be written");
        tell_page_outcome(download, nullptr, reason);
        g_free(folder);
      });
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadRecord* r = record_of(download);
  r->making_file = true;
  struct Made {
    std::string suggested;
    void* file = nullptr;
    char* part = nullptr;
    char* why = nullptr;
  };
  auto made = std::make_shared<Made>();
  made->suggested = suggested ? suggested : "";
  // The engine waits for the destination until it is set or the download is cancelled.
  off_the_window_thread(
      download, [made] { made->file = g_host->download_begin(made->suggested.c_str(), &made->part, &made->why); },
      [download, made] {
        DownloadRecord* rec = record_of(download);
        rec->making_file = false;
        gchar* part = take_host_text(made->part);
        gchar* why = take_host_text(made->why);
        gchar* uri = part ? g_filename_to_uri(part, nullptr, nullptr) : nullptr;
        rec->file = made->file;
        if (!rec->finished && rec->file && uri) {
          // The file is the program's own, made empty for this download: the engine may write over it.
          webkit_download_set_allow_overwrite(download, TRUE);
          webkit_download_set_destination(download, uri);
          log_line(0, "Saving download to %s", part);
        } else if (!rec->failure) {
          rec->failure = g_strdup(why ? why : "your Downloads folder could not be used");
        }
        g_free(uri);
        g_free(part);
        g_free(why);
        if (rec->finished) {
          conclude(download);
        } else if (!rec->file || rec->failure) {
          webkit_download_cancel(download);  // "failed", then "finished" follow
        }
      });
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadRecord* r = record_of(download);
  log_line(1, "Download failed: %s", error && error->message ? error->message : "unknown error");
  r->failed = true;
  if (r->failure) return;  // cancelled by the program, which knows why
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    r->failure = g_strdup("the download was cancelled");
  } else if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK)) {
    r->failure = g_strdup("the download broke off");
  } else {
    r->wrote_badly = true;  // the engine does not say why a write failed; the folder does
  }
}

// Comes after "failed" too.
void on_download_finished(WebKitDownload* download, gpointer) {
  DownloadRecord* r = record_of(download);
  r->finished = true;
  if (!r->making_file) conclude(download);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* record = new DownloadRecord();
  g_object_set_data_full(G_OBJECT(download), kRecordKey, record,
                         [](gpointer p) { delete static_cast<DownloadRecord*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
  tell_page(download, ", started: true");
}

bool is_attachment(const char* content_disposition) {
  if (!content_disposition) return false;
  const char* p = content_disposition;
  while (g_ascii_isspace(*p)) ++p;
  return g_ascii_strncasecmp(p, "attachment", std::strlen("attachment")) == 0;
}

// The windows show the program's own pages only: those of the origin each view was made for (its
// downloads, blob: addresses of that origin, included). A link to the web opens in the system browser;
// anything else (a dropped link or file, a page's script sending the window elsewhere) is refused.
constexpr const char* kOwnOriginKey = "tovren-own-origin";

// "scheme://host:port" of an http(s) address, or NULL.
gchar* origin_of(const char* uri) {
  if (!uri) return nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return nullptr;
  gchar* out = nullptr;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0)) {
    int port = g_uri_get_port(parsed);
    if (port < 0) port = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
    gchar* lower_scheme = g_ascii_strdown(scheme, -1);
    gchar* lower_host = g_ascii_strdown(host, -1);
    out = g_strdup_printf("%s://%s:%d", lower_scheme, lower_host, port);
    g_free(lower_scheme);
    g_free(lower_host);
  }
  g_uri_unref(parsed);
  return out;
}

bool is_own_page(WebKitWebView* view, const char* uri) {
  const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kOwnOriginKey));
  if (!own || !uri) return false;
  if (g_strcmp0(uri, "about:blank") == 0) return true;
  const char* rest = g_str_has_prefix(uri, "blob:") ? uri + std::strlen("blob:") : uri;
  gchar* origin = origin_of(rest);
  const bool same = origin && g_strcmp0(origin, own) == 0;
  g_free(origin);
  return same;
}

bool is_web_address(const char* uri) {
  return uri && (g_ascii_strncasecmp(uri, "https://", 8) == 0 || g_ascii_strncasecmp(uri, "http://", 7) == 0);
}

gboolean decide_navigation(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A new window is never made: the program has its three.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(view, uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  const bool link = action && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && is_web_address(uri) && !is_own_page(view, uri)) {
    log_line(0, "Opening %s in the browser", uri);
    if (g_host->open_external) g_host->open_external(uri);
  } else {
    log_line(0, "Refused to leave the program's page for %s", uri);
  }
  return TRUE;
}

// A reply the page marks as an attachment (the transcript export) is saved, not shown or dropped.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_navigation(view, decision, type);
  auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
  bool attachment = false;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    attachment = is_attachment(soup_message_headers_get_one(headers, "Content-Disposition"));
  }
  if (attachment || !webkit_response_policy_decision_is_mime_type_supported(rd)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  return FALSE;
}

// The banner and the pill are related to the main view so that the three pages share one page process.
// The engine hands a related view its relative's process only while that process runs: a related view
// whose main view has not committed a page yet (at start, or after the shared process ended) waits with
// its address and loads once the main page has committed; loading earlier starts a process of its own.
constexpr const char* kCommittedKey = "tovren-committed";
constexpr const char* kWaitingKey = "tovren-waiting-views";
constexpr const char* kPendingUriKey = "tovren-pending-uri";
constexpr const char* kMainViewKey = "tovren-main-view";
constexpr guint kWaitLimitSeconds = 5;

void load_waiting(WebKitWebView* main) {
  auto* waiting = static_cast<GPtrArray*>(g_object_steal_data(G_OBJECT(main), kWaitingKey));
  if (!waiting) return;
  for (guint i = 0; i < waiting->len; ++i) {
    auto* view = WEBKIT_WEB_VIEW(g_ptr_array_index(waiting, i));
    if (const auto* uri = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kPendingUriKey)))
      webkit_web_view_load_uri(view, uri);
  }
  g_ptr_array_unref(waiting);
}

// A main page that never commits (its server gone, say) must not keep the overlays blank for good.
bool gave_up(WebKitWebView* main);

gboolean on_wait_limit(gpointer main) {
  if (!gave_up(WEBKIT_WEB_VIEW(main))) load_waiting(WEBKIT_WEB_VIEW(main));
  return G_SOURCE_REMOVE;
}

void wait_for_main(WebKitWebView* main, WebKitWebView* view, const char* uri) {
  g_object_set_data_full(G_OBJECT(view), kPendingUriKey, g_strdup(uri), g_free);
  auto* waiting = static_cast<GPtrArray*>(g_object_get_data(G_OBJECT(main), kWaitingKey));
  if (!waiting) {
    waiting = g_ptr_array_new();  // the views live as long as the program
    g_object_set_data(G_OBJECT(main), kWaitingKey, waiting);
    g_timeout_add_seconds(kWaitLimitSeconds, on_wait_limit, main);
  }
  for (guint i = 0; i < waiting->len; ++i)
    if (g_ptr_array_index(waiting, i) == view) return;
  g_ptr_array_add(waiting, view);
}

void on_main_load_changed(WebKitWebView* main, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_object_set_data(G_OBJECT(main), kCommittedKey, GINT_TO_POINTER(1));
  load_waiting(main);
}

// The shared page process ended (a crash, or the system ending it for memory): every view is blank at
// once. The main view loads its page again and the others follow it into its new process. A process that
// keeps ending (one that dies as it starts, say) must not be started again and again: the reloads of one
// streak wait longer each time, and after the last the program says so instead. A process that ran for a
// while before it ended starts a new streak.
constexpr const char* kStreakKey = "tovren-crash-streak";
constexpr const char* kLastEndKey = "tovren-last-end";
constexpr const char* kGaveUpKey = "tovren-gave-up";
constexpr const char* kReloadKey = "tovren-pending-reload";
constexpr guint kFirstReloadPauseMs = 500;
constexpr int kReloadLimit = 4;  // pauses of 0.5, 1, 2 and 4 s
constexpr gint64 kStreakGapUs = 60 * G_USEC_PER_SEC;

gboolean reload_main(gpointer main) {
  g_object_set_data(G_OBJECT(main), kReloadKey, nullptr);
  webkit_web_view_reload(WEBKIT_WEB_VIEW(main));
  return G_SOURCE_REMOVE;
}

void on_main_process_ended(WebKitWebView* main, const char* why) {
  // The overlays can start a process for the main page before its own reload is due; a reload still
  // waiting then is replaced, so that at most one is ever pending and none comes after giving up.
  if (const guint pending = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(main), kReloadKey))) {
    g_source_remove(pending);
    g_object_set_data(G_OBJECT(main), kReloadKey, nullptr);
  }
  const gint64 now = g_get_monotonic_time();
  const auto* last = static_cast<const gint64*>(g_object_get_data(G_OBJECT(main), kLastEndKey));
  int streak = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(main), kStreakKey));
  if (!last || now - *last > kStreakGapUs) streak = 0;
  g_object_set_data_full(G_OBJECT(main), kLastEndKey, g_memdup2(&now, sizeof now), g_free);
  g_object_set_data(G_OBJECT(main), kStreakKey, GINT_TO_POINTER(streak + 1));
  if (streak >= kReloadLimit) {
    gchar* line = g_strdup_printf("Web page process ended (%s) %d times in a row; not starting it again", why,
                                  streak + 1);
    host_log(1, line);
    g_free(line);
    g_object_set_data(G_OBJECT(main), kGaveUpKey, GINT_TO_POINTER(1));
    if (g_host && g_host->pages_failed) g_host->pages_failed();
    return;
  }
  const guint pause_ms = kFirstReloadPauseMs << streak;
  gchar* line = g_strdup_printf("Web page process ended (%s); reloading the page in %.1f s", why, pause_ms / 1000.0);
  host_log(1, line);
  g_free(line);
  // The view lives as long as the program, so the timer holds no reference.
  g_object_set_data(G_OBJECT(main), kReloadKey, GUINT_TO_POINTER(g_timeout_add(pause_ms, reload_main, main)));
}

bool gave_up(WebKitWebView* main) { return g_object_get_data(G_OBJECT(main), kGaveUpKey) != nullptr; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "ended by the program"
                                                                      : "crashed";
  auto* main = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(view), kMainViewKey));
  if (!main) {
    g_object_set_data(G_OBJECT(view), kCommittedKey, nullptr);
    on_main_process_ended(view, why);
    return;
  }
  if (gave_up(main)) return;
  g_object_set_data(G_OBJECT(main), kCommittedKey, nullptr);
  const char* uri = webkit_web_view_get_uri(view);
  const auto* pending = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kPendingUriKey));
  gchar* again = g_strdup(uri && *uri ? uri : (pending ? pending : "about:blank"));
  wait_for_main(main, view, again);
  g_free(again);
}

void set_error(char* error, size_t error_size, const char* message) {
  if (error && error_size > 0) std::snprintf(error, error_size, "%s", message);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tovren_web_views_init(const TovrenWebViewHost* host) {
  if (!host || host->abi != TOVREN_WEB_VIEW_MODULE_ABI) return 0;
  if (g_host) return 1;
  g_host = host;
  // All three views share the default context and its web processes' settings. The pages are served
  // from memory over loopback: a big page cache only costs memory.
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
  return 1;
}

extern "C" __attribute__((visibility("default"))) void* tovren_web_view_new(void* window, const char* url,
                                                                           int transparent_background, void* related,
                                                                           char* error, size_t error_size) {
  if (!g_host) {
    set_error(error, error_size, "the web engine is not set up");
    return nullptr;
  }
  if (!window || !GTK_IS_WINDOW(window)) {
    set_error(error, error_size, "its window does not exist");
    return nullptr;
  }
  GtkWidget* v = related && WEBKIT_IS_WEB_VIEW(related)
                     ? webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(related))
                     : webkit_web_view_new();
  if (!v) {
    set_error(error, error_size, "the web engine returned no view");
    return nullptr;
  }
  auto* view = WEBKIT_WEB_VIEW(v);
  if (transparent_background) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_drag_dest_unset(v);
  }
  const char* uri = url ? url : "about:blank";
  gchar* own = origin_of(uri);
  g_object_set_data_full(G_OBJECT(v), kOwnOriginKey, own, g_free);
  g_signal_connect(v, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  if (own) {
    // The engine's address patterns name no port: the navigation rule above keeps the views on theirs.
    gchar* pattern = g_strdup_printf("%.*s/*", static_cast<int>(std::strrchr(own, ':') - own), own);
    const gchar* allow[] = {pattern, nullptr};
    WebKitUserScript* reports = webkit_user_script_new(kReportsDownloadsScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), reports);
    webkit_user_script_unref(reports);
    g_free(pattern);
  }
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  gtk_container_add(GTK_CONTAINER(window), v);
  gtk_widget_show(v);
  auto* main = related && WEBKIT_IS_WEB_VIEW(related) ? WEBKIT_WEB_VIEW(related) : nullptr;
  if (!main) {
    g_signal_connect(v, "load-changed", G_CALLBACK(on_main_load_changed), nullptr);
    webkit_web_view_load_uri(view, uri);
  } else {
    g_object_set_data(G_OBJECT(v), kMainViewKey, main);
    if (g_object_get_data(G_OBJECT(main), kCommittedKey)) {
      webkit_web_view_load_uri(view, uri);
    } else {
      wait_for_main(main, view, uri);
    }
  }
  return v;
}
