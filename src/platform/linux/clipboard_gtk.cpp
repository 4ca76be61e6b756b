// Clipboard text through GTK. GTK belongs to the main thread: other threads post the work to the main
// context and wait for its answer, giving up at the deadline (the main loop may be busy or not running,
// or a clipboard owner may never answer).
#include <gtk/gtk.h>

#include <atomic>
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

// Texts handed to other programs; our own reads (the restore check) do not count. Both are touched on the
// main thread only, the count is read from any.
std::atomic<std::uint64_t> g_reads{0};
bool g_own_read = false;

void serve_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
  const auto* text = static_cast<const std::string*>(owned);
  gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
  if (!g_own_read) g_reads.fetch_add(1);
}

void drop_text(GtkClipboard*, gpointer owned) { delete static_cast<std::string*>(owned); }

// Like gtk_clipboard_set_text, but the text is served by us, so that a paste that fetches it is seen.
bool offer_text(GtkClipboard* cb, const std::string& text) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* owned = new std::string(text);
  const gboolean ok = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(count), serve_text, drop_text, owned);
  if (!ok) delete owned;
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (ok) gtk_clipboard_set_can_store(cb, nullptr, 0);
  return ok != FALSE;
}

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
  // The holder travels on to the answer callback, which frees it. A text we own is served at once, inside
  // this call.
  g_own_read = true;
  gtk_clipboard_request_text(cb, on_text_received, holder);
  g_own_read = false;
  return G_SOURCE_REMOVE;
}

gboolean do_set(gpointer data) {
  auto* holder = static_cast<RequestPtr*>(data);
  Request& r = **holder;
  {
    std::lock_guard lock(r.mutex);
    GtkClipboard* cb = r.abandoned ? nullptr : main_clipboard();
    if (cb) r.ok = offer_text(cb, *r.text);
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
      g_own_read = true;
      gchar* t = gtk_clipboard_wait_for_text(cb);
      g_own_read = false;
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

  std::optional<std::uint64_t> read_count() override { return g_reads.load(); }
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkClipboardText>(); }

}  // namespace tovren::platform
