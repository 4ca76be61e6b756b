// Clipboard text through GTK. GTK belongs to the main thread: other threads post the work to the main
// context and wait for its answer, giving up at the deadline (the main loop may be busy or not running,
// or a clipboard owner may never answer).
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "platform/linux/input_linux_parts.h"

namespace tovren::platform {

namespace {

struct Request {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;           // the caller gave up: a late write must not happen any more
  std::optional<std::string> text;  // get: the text read; set: the text to write
  bool ok = false;
};

using RequestPtr = std::shared_ptr<Request>;

GtkClipboard* main_clipboard() {
  if (!gdk_display_get_default()) return nullptr;  // GTK not started
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

void on_text_received(GtkClipboard*, const gchar* text, gpointer data) {
  auto* holder = static_cast<RequestPtr*>(data);
  Request& r = **holder;
  {
    std::lock_guard lock(r.mutex);
    if (text) r.text = std::string(text);
    r.done = true;
  }
  r.done_cv.notify_all();
  delete holder;
}

gboolean start_get(gpointer data) {
  auto* holder = static_cast<RequestPtr*>(data);
  GtkClipboard* cb = main_clipboard();
  if (!cb) {
    {
      std::lock_guard lock((*holder)->mutex);
      (*holder)->done = true;
    }
    (*holder)->done_cv.notify_all();
    delete holder;
    return G_SOURCE_REMOVE;
  }
  // The holder travels on to the answer callback, which frees it.
  gtk_clipboard_request_text(cb, on_text_received, holder);
  return G_SOURCE_REMOVE;
}

gboolean do_set(gpointer data) {
  auto* holder = static_cast<RequestPtr*>(data);
  Request& r = **holder;
  {
    std::lock_guard lock(r.mutex);
    GtkClipboard* cb = r.abandoned ? nullptr : main_clipboard();
    if (cb) {
      gtk_clipboard_set_text(cb, r.text->data(), static_cast<gint>(r.text->size()));
      r.ok = true;
    }
    r.done = true;
  }
  r.done_cv.notify_all();
  delete holder;
  return G_SOURCE_REMOVE;
}

bool wait_done(Request& r, std::chrono::milliseconds deadline) {
  std::unique_lock lock(r.mutex);
  if (r.done_cv.wait_for(lock, deadline, [&] { return r.done; })) return true;
  r.abandoned = true;
  return false;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

class GtkClipboardText final : public Clipboard {
 public:
  std::optional<std::string> get_text(std::chrono::milliseconds deadline) override {
    if (on_main_thread()) {
      GtkClipboard* cb = main_clipboard();
      if (!cb) return std::nullopt;
      gchar* t = gtk_clipboard_wait_for_text(cb);
      if (!t) return std::nullopt;
      std::string out(t);
      g_free(t);
      return out;
    }
    auto req = std::make_shared<Request>();
    g_main_context_invoke(nullptr, start_get, new RequestPtr(req));
    if (!wait_done(*req, deadline)) return std::nullopt;
    std::lock_guard lock(req->mutex);
    return req->text;
  }

  bool set_text(const std::string& text, std::chrono::milliseconds deadline) override {
    if (text.find('\0') != std::string::npos) return false;
    auto req = std::make_shared<Request>();
    req->text = text;
    if (on_main_thread()) {
      do_set(new RequestPtr(req));
      return req->ok;
    }
    g_main_context_invoke(nullptr, do_set, new RequestPtr(req));
    if (!wait_done(*req, deadline)) return false;
    std::lock_guard lock(req->mutex);
    return req->ok;
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkClipboardText>(); }

}  // namespace tovren::platform
