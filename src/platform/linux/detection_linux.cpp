// Detection signals on Linux: sound streams of other processes from the PulseAudio server (also served by
// PipeWire), windows from the X server through EWMH, processes from /proc.
//
// Both server connections are opened on first use and kept, so a tick costs a few round trips and no
// connection set-up; a broken connection is dropped and reopened at most every few seconds. Every wait has
// a deadline: a server that does not answer costs one deadline and gives an empty signal.
#include "platform/linux/detection_linux.h"

#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/text.h"

namespace tovren::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectDeadline = std::chrono::milliseconds(1500);
constexpr auto kQueryDeadline = std::chrono::milliseconds(1000);
constexpr auto kReconnectPause = std::chrono::seconds(5);
// More top-level windows than anyone keeps open; the detector looks at 30 of them.
constexpr std::size_t kMaxWindows = 512;

std::optional<std::uint32_t> parse_pid(const char* s) {
  if (!s) return std::nullopt;
  const std::string_view v(s);
  std::uint32_t pid = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), pid);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || pid == 0) return std::nullopt;
  return pid;
}

// ---------------------------------------------------------------------------------------------------
// Which process a sound stream belongs to

// What a stream says about its process. A sandboxed (Flatpak, Snap) application reports the process id
// of its own namespace, which names another process here or none; the sound server's own record of the
// peer (PipeWire's pipewire.sec.pid) and the executable's name do not depend on it.
struct StreamIds {
  std::optional<std::uint32_t> server_pid;  // pipewire.sec.pid
  std::optional<std::uint32_t> app_pid;     // application.process.id
  std::string binary;                       // application.process.binary
};

StreamIds stream_ids(const pa_proplist* p) {
  StreamIds ids;
  ids.server_pid = parse_pid(pa_proplist_gets(p, "pipewire.sec.pid"));
  ids.app_pid = parse_pid(pa_proplist_gets(p, PA_PROP_APPLICATION_PROCESS_ID));
  if (const char* b = pa_proplist_gets(p, PA_PROP_APPLICATION_PROCESS_BINARY)) ids.binary = b;
  return ids;
}

// Executable names of processes, read from /proc at most once per listing.
class ProcessNames {
 public:
  // Whether the process's executable is called `binary`: the file name of its executable, or, when that
  // cannot be read (another user's process), its command name (which the kernel cuts to 15 bytes).
  static bool is_named(std::uint32_t pid, const std::string& binary) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char buf[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
      std::string path(buf, static_cast<std::size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (text::ends_with(path, kDeleted)) path.resize(path.size() - kDeleted.size());
      return std::filesystem::path(path).filename().string() == binary;
    }
    std::ifstream comm(proc + "/comm");
    std::string name;
    return std::getline(comm, name) && !name.empty() && name == binary.substr(0, 15);
  }

  // The lowest process id whose executable is called `binary`.
  std::optional<std::uint32_t> find(const std::string& binary) {
    if (!pids_) {
      pids_.emplace();
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
      if (dir)
        while (const dirent* e = ::readdir(dir.get()))
          if (const auto pid = parse_pid(e->d_name)) pids_->push_back(*pid);
      std::sort(pids_->begin(), pids_->end());
    }
    auto it = found_.find(binary);
    if (it != found_.end()) return it->second;
    std::optional<std::uint32_t> out;
    for (std::uint32_t pid : *pids_) {
      if (is_named(pid, binary)) {
        out = pid;
        break;
      }
    }
    found_.emplace(binary, out);
    return out;
  }

 private:
  std::optional<std::vector<std::uint32_t>> pids_;
  std::map<std::string, std::optional<std::uint32_t>> found_;
};

// The server's peer id when it has one; else the application's own id when that process's executable has
// the name the stream gives (or the stream gives none); else the process of that name.
std::optional<std::uint32_t> stream_process(const StreamIds& ids, ProcessNames& names) {
  if (ids.server_pid) return ids.server_pid;
  if (ids.app_pid && (ids.binary.empty() || ProcessNames::is_named(*ids.app_pid, ids.binary))) return ids.app_pid;
  if (!ids.binary.empty()) return names.find(ids.binary);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Sound server

class PulseStreams {
 public:
  ~PulseStreams() { disconnect(); }

  std::vector<AudioStreamOwner> list() {
    std::lock_guard guard(mutex_);
    if (!ensure_connected()) return {};
    auto job = std::make_shared<Job>();
    pa_threaded_mainloop_lock(loop_);
    pa_operation* ops[3] = {
        pa_context_get_source_info_list(context_, &Job::on_source, job.get()),
        pa_context_get_source_output_info_list(context_, &Job::on_source_output, job.get()),
        pa_context_get_sink_input_info_list(context_, &Job::on_sink_input, job.get()),
    };
    pa_threaded_mainloop_unlock(loop_);
    bool started = true;
    for (pa_operation* op : ops) started = started && op != nullptr;

    bool done = false;
    if (started) {
      std::unique_lock lock(job->mutex);
      done = job->cv.wait_until(lock, Clock::now() + kQueryDeadline, [&] { return job->remaining == 0; });
    }
    // Cancelled under the loop lock, so no callback runs on (or after) the job once this returns.
    pa_threaded_mainloop_lock(loop_);
    for (pa_operation* op : ops) {
      if (!op) continue;
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    if (!ready) disconnect();

    std::lock_guard lock(job->mutex);
    if (!done || job->failed) return {};
    std::vector<AudioStreamOwner> out;
    ProcessNames names;
    // Recording from a monitor takes the output's sound, not a microphone: it is neither signal.
    for (const auto& r : job->recorders) {
      if (r.corked || job->monitor_sources.contains(r.source)) continue;
      if (const auto pid = stream_process(r.ids, names)) out.push_back({*pid, true});
    }
    for (const auto& p : job->players) {
      if (p.corked) continue;
      if (const auto pid = stream_process(p.ids, names)) out.push_back({*pid, false});
    }
    return out;
  }

 private:
  struct Stream {
    StreamIds ids;
    std::uint32_t source = PA_INVALID_INDEX;
    bool corked = false;
  };

  struct Job {
    std::mutex mutex;
    std::condition_variable cv;
    int remaining = 3;
    bool failed = false;
    std::set<std::uint32_t> monitor_sources;
    std::vector<Stream> recorders;
    std::vector<Stream> players;

    void finish(int eol) {
      std::lock_guard lock(mutex);
      if (eol < 0) failed = true;
      --remaining;
      cv.notify_all();
    }
    static void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
      auto* job = static_cast<Job*>(u);
      if (eol != 0) return job->finish(eol);
      std::lock_guard lock(job->mutex);
      if (i->monitor_of_sink != PA_INVALID_INDEX) job->monitor_sources.insert(i->index);
    }
    static void on_source_output(pa_context*, const pa_source_output_info* i, int eol, void* u) {
      auto* job = static_cast<Job*>(u);
      if (eol != 0) return job->finish(eol);
      std::lock_guard lock(job->mutex);
      job->recorders.push_back({stream_ids(i->proplist), i->source, i->corked != 0});
    }
    static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* u) {
      auto* job = static_cast<Job*>(u);
      if (eol != 0) return job->finish(eol);
      std::lock_guard lock(job->mutex);
      job->players.push_back({stream_ids(i->proplist), PA_INVALID_INDEX, i->corked != 0});
    }
  };

  static void on_state(pa_context* c, void* u) {
    auto* self = static_cast<PulseStreams*>(u);
    const pa_context_state_t s = pa_context_get_state(c);
    std::lock_guard lock(self->state_mutex_);
    self->state_ = s;
    self->state_cv_.notify_all();
  }

  bool ensure_connected() {
    if (context_) return true;
    const auto now = Clock::now();
    if (last_attempt_ && now - *last_attempt_ < kReconnectPause) return false;
    last_attempt_ = now;

    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
      disconnect();
      return false;
    }
    {
      std::lock_guard lock(state_mutex_);
      state_ = PA_CONTEXT_UNCONNECTED;
    }
    pa_threaded_mainloop_lock(loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovren Desktop call detection");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tovren Desktop call detection", props);
    pa_proplist_free(props);
    bool started = false;
    if (context_) {
      pa_context_set_state_callback(context_, &PulseStreams::on_state, this);
      started = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!started) {
      disconnect();
      return false;
    }
    std::unique_lock lock(state_mutex_);
    const bool settled = state_cv_.wait_until(lock, Clock::now() + kConnectDeadline, [&] {
      return state_ == PA_CONTEXT_READY || state_ == PA_CONTEXT_FAILED || state_ == PA_CONTEXT_TERMINATED;
    });
    const bool ready = settled && state_ == PA_CONTEXT_READY;
    lock.unlock();
    if (!ready) {
      disconnect();
      return false;
    }
    last_attempt_.reset();
    return true;
  }

  void disconnect() {
    if (loop_ && context_) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      pa_threaded_mainloop_unlock(loop_);
    }
    context_ = nullptr;
    if (loop_) {
      pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
    loop_ = nullptr;
  }

  std::mutex mutex_;  // one query at a time
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::optional<Clock::time_point> last_attempt_;
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
};

// ---------------------------------------------------------------------------------------------------
// Display server

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Latin-1 (the encoding of STRING properties) to UTF-8.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) text::append_utf8(out, c);
  return out;
}

class X11Windows {
 public:
  ~X11Windows() { disconnect(); }

  std::vector<std::string> titles() {
    std::lock_guard guard(mutex_);
    if (!ensure_connected()) return {};
    const auto deadline = Clock::now() + kQueryDeadline;
    std::vector<xcb_window_t> windows = top_level_windows(deadline);
    std::vector<std::string> out;
    out.reserve(windows.size());
    for (auto& t : read_titles(windows, deadline)) out.push_back(t.value_or(std::string()));
    drop_if_broken();
    return out;
  }

  std::optional<ForegroundWindowInfo> foreground() {
    std::lock_guard guard(mutex_);
    if (!ensure_connected()) return std::nullopt;
    const auto deadline = Clock::now() + kQueryDeadline;
    std::optional<ForegroundWindowInfo> out;
    if (const auto w = active_window(deadline)) {
      ForegroundWindowInfo info;
      info.title = read_titles({*w}, deadline).front().value_or(std::string());
      const auto pid = window_cardinals(*w, atoms_.net_wm_pid, XCB_ATOM_CARDINAL, 1, deadline);
      if (pid && !pid->empty()) info.pid = (*pid)[0];
      out = std::move(info);
    }
    drop_if_broken();
    return out;
  }

 private:
  struct Atoms {
    xcb_atom_t client_list = XCB_ATOM_NONE;
    xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
    xcb_atom_t active_window = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  };

  // Waits for the reply of `sequence` until the deadline; none on an error, a timeout or a broken link.
  void* wait_reply(unsigned int sequence, Clock::time_point deadline) {
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(conn_, sequence, &reply, &error)) {
        std::free(error);
        return reply;
      }
      if (xcb_connection_has_error(conn_)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The server is stuck: the answers still owed would arrive out of step, so start over later.
        timed_out_ = true;
        return nullptr;
      }
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  template <class T>
  XcbReply<T> reply_of(unsigned int sequence, Clock::time_point deadline) {
    if (timed_out_) return nullptr;
    return XcbReply<T>(static_cast<T*>(wait_reply(sequence, deadline)));
  }

  std::optional<std::vector<std::uint32_t>> window_cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                                            std::uint32_t max, Clock::time_point deadline) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    const auto cookie = xcb_get_property(conn_, 0, w, prop, type, 0, max);
    xcb_flush(conn_);
    auto r = reply_of<xcb_get_property_reply_t>(cookie.sequence, deadline);
    if (!r || r->type != type || r->format != 32) return std::nullopt;
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    const int n = xcb_get_property_value_length(r.get()) / 4;
    return std::vector<std::uint32_t>(data, data + std::max(n, 0));
  }

  std::optional<xcb_window_t> active_window(Clock::time_point deadline) {
    if (const auto v = window_cardinals(root_, atoms_.active_window, XCB_ATOM_WINDOW, 1, deadline)) {
      if (v->empty() || (*v)[0] == XCB_WINDOW_NONE) return std::nullopt;
      return (*v)[0];
    }
    // No window manager that says which window is active: the window with the input focus, raised to its
    // top-level ancestor.
    const auto cookie = xcb_get_input_focus(conn_);
    xcb_flush(conn_);
    auto focus = reply_of<xcb_get_input_focus_reply_t>(cookie.sequence, deadline);
    if (!focus) return std::nullopt;
    xcb_window_t w = focus->focus;
    for (int depth = 0; depth < 64; ++depth) {
      if (w == XCB_WINDOW_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root_) return std::nullopt;
      const auto tree_cookie = xcb_query_tree(conn_, w);
      xcb_flush(conn_);
      auto tree = reply_of<xcb_query_tree_reply_t>(tree_cookie.sequence, deadline);
      if (!tree) return std::nullopt;
      if (tree->parent == root_) return w;
      w = tree->parent;
    }
    return std::nullopt;
  }

  std::vector<xcb_window_t> top_level_windows(Clock::time_point deadline) {
    // Top of the stack first, like a window list that starts with the window in front.
    if (auto v = window_cardinals(root_, atoms_.client_list_stacking, XCB_ATOM_WINDOW, kMaxWindows, deadline)) {
      std::reverse(v->begin(), v->end());
      return *v;
    }
    if (auto v = window_cardinals(root_, atoms_.client_list, XCB_ATOM_WINDOW, kMaxWindows, deadline)) return *v;
    // No window manager: the root's children that are shown and not override-redirect (menus, tooltips).
    const auto tree_cookie = xcb_query_tree(conn_, root_);
    xcb_flush(conn_);
    auto tree = reply_of<xcb_query_tree_reply_t>(tree_cookie.sequence, deadline);
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = std::min<int>(xcb_query_tree_children_length(tree.get()), static_cast<int>(kMaxWindows));
    std::vector<xcb_window_t> candidates(children, children + std::max(n, 0));
    std::reverse(candidates.begin(), candidates.end());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(candidates.size());
    for (xcb_window_t w : candidates) cookies.push_back(xcb_get_window_attributes(conn_, w));
    xcb_flush(conn_);
    std::vector<xcb_window_t> out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto a = reply_of<xcb_get_window_attributes_reply_t>(cookies[i].sequence, deadline);
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) out.push_back(candidates[i]);
    }
    return out;
  }

  // Titles of the windows, pipelined: the UTF-8 name when the window has one, else its legacy name.
  std::vector<std::optional<std::string>> read_titles(const std::vector<xcb_window_t>& windows,
                                                      Clock::time_point deadline) {
    constexpr std::uint32_t kTitleWords = 256;  // 1 KiB, more than the 255 characters kept
    std::vector<xcb_get_property_cookie_t> utf8, legacy;
    utf8.reserve(windows.size());
    legacy.reserve(windows.size());
    for (xcb_window_t w : windows) {
      utf8.push_back(xcb_get_property(conn_, 0, w, atoms_.net_wm_name, atoms_.utf8_string, 0, kTitleWords));
      legacy.push_back(xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleWords));
    }
    xcb_flush(conn_);
    std::vector<std::optional<std::string>> out(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto u = reply_of<xcb_get_property_reply_t>(utf8[i].sequence, deadline);
      auto l = reply_of<xcb_get_property_reply_t>(legacy[i].sequence, deadline);
      if (u && u->type == atoms_.utf8_string && u->format == 8) {
        out[i] = std::string(static_cast<const char*>(xcb_get_property_value(u.get())),
                             static_cast<std::size_t>(xcb_get_property_value_length(u.get())));
      } else if (l && l->format == 8 && l->type != XCB_ATOM_NONE) {
        const std::string_view raw(static_cast<const char*>(xcb_get_property_value(l.get())),
                                   static_cast<std::size_t>(xcb_get_property_value_length(l.get())));
        out[i] = l->type == XCB_ATOM_STRING ? latin1_to_utf8(raw) : std::string(raw);
      }
    }
    return out;
  }

  xcb_atom_t intern(const char* name, Clock::time_point deadline) {
    const auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_flush(conn_);
    auto r = reply_of<xcb_intern_atom_reply_t>(cookie.sequence, deadline);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  bool ensure_connected() {
    if (conn_) return true;
    const auto now = Clock::now();
    if (last_attempt_ && now - *last_attempt_ < kReconnectPause) return false;
    last_attempt_ = now;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    int screen_number = 0;
    conn_ = xcb_connect(display, &screen_number);
    if (!conn_ || xcb_connection_has_error(conn_)) {
      disconnect();
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      disconnect();
      return false;
    }
    root_ = it.data->root;
    // Interned whether or not a window manager runs yet, so one that starts later is seen at once.
    const auto deadline = Clock::now() + kConnectDeadline;
    atoms_.client_list = intern("_NET_CLIENT_LIST", deadline);
    atoms_.client_list_stacking = intern("_NET_CLIENT_LIST_STACKING", deadline);
    atoms_.active_window = intern("_NET_ACTIVE_WINDOW", deadline);
    atoms_.net_wm_name = intern("_NET_WM_NAME", deadline);
    atoms_.utf8_string = intern("UTF8_STRING", deadline);
    atoms_.net_wm_pid = intern("_NET_WM_PID", deadline);
    if (timed_out_ || xcb_connection_has_error(conn_)) {
      disconnect();
      return false;
    }
    last_attempt_.reset();
    return true;
  }

  void drop_if_broken() {
    if (conn_ && (timed_out_ || xcb_connection_has_error(conn_))) disconnect();
  }

  void disconnect() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    timed_out_ = false;
    atoms_ = Atoms{};
  }

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  Atoms atoms_;
  bool timed_out_ = false;
  std::optional<Clock::time_point> last_attempt_;
};

// ---------------------------------------------------------------------------------------------------
// Processes

std::optional<std::string> image_path_of(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // An executable replaced by an update still names the application it was.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text::ends_with(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    const auto pid = parse_pid(e->d_name);
    if (!pid) continue;
    std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) continue;
    out.push_back({*pid, std::move(name)});
  }
  return out;
}

class LinuxDetection : public DetectionSignals {
 public:
  std::vector<AudioStreamOwner> audio_streams() override { return pulse_.list(); }
  // Linux keeps no record of which applications were allowed the microphone: the recording streams above
  // already name them.
  std::vector<MicConsentEntry> microphone_consent() override { return {}; }
  std::vector<std::string> visible_window_titles() override { return x11_.titles(); }
  std::optional<ForegroundWindowInfo> foreground_window() override { return x11_.foreground(); }
  std::optional<std::string> process_image_path(std::uint32_t pid) override { return image_path_of(pid); }
  std::vector<ProcessEntry> process_list() override { return list_processes(); }

 private:
  PulseStreams pulse_;
  X11Windows x11_;
};

}  // namespace

std::shared_ptr<DetectionSignals> make_linux_detection_signals() { return std::make_shared<LinuxDetection>(); }

}  // namespace tovren::platform
