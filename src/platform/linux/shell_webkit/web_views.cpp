// The web views of the desktop shell (WebKitGTK), built as a module that the shell loads on first use.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/shell_webkit/web_view_module.h"

namespace {

const TovrenWebViewHost* g_host = nullptr;

void host_log(int level, const char* message) {
  if (g_host && g_host->log) g_host->log(level, message);
}

// What the page that asked for a download hears of it. The page hands the web view a file and cannot see
// the disk: it says "Saved" only once it is told the file is whole in the download folder, and says why
// otherwise.
constexpr const char* kDownloadPathKey = "tovren-download-path";
constexpr const char* kDownloadFailureKey = "tovren-download-failure";
// Set in every page before its scripts run, so a page knows that it will be told.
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

void tell_page(WebKitDownload* download, const char* saved_name, const char* failure) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  GString* script = g_string_new("window.dispatchEvent(new CustomEvent(\"tovren-download\", {detail: {uri: ");
  append_json_string(script, uri);
  g_string_append(script, saved_name ? ", ok: true, name: " : ", ok: false, reason: ");
  append_json_string(script, saved_name ? saved_name : failure);
  g_string_append(script, "}}));");
  webkit_web_view_evaluate_javascript(view, script->str, static_cast<gssize>(script->len), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  g_string_free(script, TRUE);
}

// A reason the user can read, for "Export failed: {reason}": the engine's own texts name internals. No
// error: the engine called the download done but the file is not whole.
gchar* failure_reason(WebKitDownload* download, const GError* error, const char* path) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return g_strdup("the download was cancelled");
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK))
    return g_strdup("the download broke off");
  // The engine does not say why a write failed; the folder does.
  gchar* dir = path ? g_path_get_dirname(path) : nullptr;
  const char* why = "the file could not be written";
  if (dir) {
    if (access(dir, W_OK) != 0) {
      why = "your Downloads folder is not writable";
    } else {
      // The engine may have removed what it wrote already: the file would not fit in what is free.
      guint64 size = 0;
      if (WebKitURIResponse* response = webkit_download_get_response(download))
        size = webkit_uri_response_get_content_length(response);
      size = std::max<guint64>({size, webkit_download_get_received_data_length(download), 1});
      struct statvfs fs{};
      if (statvfs(dir, &fs) == 0 && static_cast<guint64>(fs.f_bavail) * fs.f_frsize < size)
        why = "the disk is full";
    }
  }
  g_free(dir);
  return g_strdup(why);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  char* path = g_host && g_host->download_path ? g_host->download_path(suggested ? suggested : "") : nullptr;
  gchar* uri = path ? g_filename_to_uri(path, nullptr, nullptr) : nullptr;
  if (!uri) {
    std::free(path);
    g_object_set_data_full(G_OBJECT(download), kDownloadFailureKey,
                           g_strdup("your Downloads folder could not be used"), g_free);
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_object_set_data_full(G_OBJECT(download), kDownloadPathKey, g_strdup(path), g_free);
  gchar* line = g_strdup_printf("Saving download to %s", path);
  host_log(0, line);
  g_free(line);
  g_free(uri);
  std::free(path);
  return TRUE;
}

// The file a download was writing, gone: no part of it stays under the export's name. The destination
// was a name no file had (overwriting is refused), so whatever is there came from this download.
void remove_partial(const char* path) {
  if (path && unlink(path) == 0) {
    gchar* line = g_strdup_printf("Removed the unfinished download %s", path);
    host_log(0, line);
    g_free(line);
  }
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPathKey));
  gchar* line = g_strdup_printf("Download failed: %s", error && error->message ? error->message : "unknown error");
  host_log(1, line);
  g_free(line);
  if (!g_object_get_data(G_OBJECT(download), kDownloadFailureKey))
    g_object_set_data_full(G_OBJECT(download), kDownloadFailureKey, failure_reason(download, error, path), g_free);
  remove_partial(path);
}

// Whole on disk: every byte the engine received is in the file, and the file has reached the disk.
bool complete_on_disk(WebKitDownload* download, const char* path) {
  const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  struct stat st{};
  const bool whole = fstat(fd, &st) == 0 &&
                     static_cast<guint64>(st.st_size) == webkit_download_get_received_data_length(download) &&
                     fsync(fd) == 0;
  close(fd);
  return whole;
}

// Comes after "failed" too: the one place where the page is told.
void on_download_finished(WebKitDownload* download, gpointer) {
  const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPathKey));
  const auto* failure = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadFailureKey));
  if (failure) {
    tell_page(download, nullptr, failure);
    return;
  }
  if (!complete_on_disk(download, path)) {
    gchar* reason = failure_reason(download, nullptr, path);
    gchar* line = g_strdup_printf("Download %s did not reach the disk whole", path ? path : "");
    host_log(1, line);
    g_free(line);
    remove_partial(path);
    tell_page(download, nullptr, reason);
    g_free(reason);
    return;
  }
  gchar* name = g_path_get_basename(path);
  tell_page(download, name, nullptr);
  g_free(name);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

bool is_attachment(const char* content_disposition) {
  if (!content_disposition) return false;
  const char* p = content_disposition;
  while (g_ascii_isspace(*p)) ++p;
  return g_ascii_strncasecmp(p, "attachment", std::strlen("attachment")) == 0;
}

// A reply the page marks as an attachment (the transcript export) is saved, not shown or dropped.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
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
  g_signal_connect(v, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  WebKitUserScript* reports = webkit_user_script_new(kReportsDownloadsScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), reports);
  webkit_user_script_unref(reports);
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  gtk_container_add(GTK_CONTAINER(window), v);
  gtk_widget_show(v);
  const char* uri = url ? url : "about:blank";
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
