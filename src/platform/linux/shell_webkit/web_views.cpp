// The web views of the desktop shell (WebKitGTK), built as a module that the shell loads on first use.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/shell_webkit/web_view_module.h"

namespace {

const TovrenWebViewHost* g_host = nullptr;

void host_log(int level, const char* message) {
  if (g_host && g_host->log) g_host->log(level, message);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  char* path = g_host && g_host->download_path ? g_host->download_path(suggested ? suggested : "") : nullptr;
  gchar* uri = path ? g_filename_to_uri(path, nullptr, nullptr) : nullptr;
  if (!uri) {
    std::free(path);
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  gchar* line = g_strdup_printf("Saving download to %s", path);
  host_log(0, line);
  g_free(line);
  g_free(uri);
  std::free(path);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
  gchar* line = g_strdup_printf("Download failed: %s", error && error->message ? error->message : "unknown error");
  host_log(1, line);
  g_free(line);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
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
                                                                           int transparent_background, char* error,
                                                                           size_t error_size) {
  if (!g_host) {
    set_error(error, error_size, "the web engine is not set up");
    return nullptr;
  }
  if (!window || !GTK_IS_WINDOW(window)) {
    set_error(error, error_size, "its window does not exist");
    return nullptr;
  }
  GtkWidget* v = webkit_web_view_new();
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
  gtk_container_add(GTK_CONTAINER(window), v);
  gtk_widget_show(v);
  webkit_web_view_load_uri(view, url ? url : "about:blank");
  return v;
}
