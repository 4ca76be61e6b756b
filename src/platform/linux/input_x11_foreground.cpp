// The foreground window's process, from the window manager's active-window property.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/linux/input_x11_parts.h"

namespace tovren::platform::x11 {

namespace {

// Both queries share one Display under mutex_; process_app and read_cardinal take no lock
// themselves, so a public method can call them while holding it.
class X11Foreground final : public ForegroundWindow {
 public:
  std::optional<ForegroundApp> foreground_app() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    if (!d) return std::nullopt;
    // Nothing here uses the events, but the server sends some, such as MappingNotify, to every
    // client, and unread ones would pile up in the queue.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const auto window = read_cardinal(d, DefaultRootWindow(d), active, XA_WINDOW);
    // A window manager may report no active window as 0, which is not a window that can be asked
    // for its process.
    if (!window || *window == 0) return std::nullopt;
    const auto pid = read_cardinal(d, static_cast<Window>(*window), pid_atom, XA_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    return process_app(static_cast<std::uint32_t>(*pid));
  }

  // The window with the input focus, walked up to the top-level window that carries the class hint (a
  // toolkit focuses an inner window of its own). No focus, or the pointer's, is no window; a focused window
  // that carries no class hint anywhere up its tree is still a window: its top-level one, with no class.
  std::optional<FocusedWindow> focused_window() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    if (!d) return std::nullopt;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    const Window root = DefaultRootWindow(d);
    Window top = focus;
    // The climb stops below the root, so top ends as the last window visited, the top-level one
    // when no class hint is found.
    for (Window w = focus; w != None && w != root;) {
      top = w;
      XClassHint hint{nullptr, nullptr};
      if (XGetClassHint(d, w, &hint)) {
        FocusedWindow out;
        out.id = w;
        // The strings are copied into out before XFree releases the hint; both pointers may be
        // null.
        if (hint.res_class) out.window_class = hint.res_class;
        if (hint.res_name) out.instance = hint.res_name;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
        if (const auto pid = read_cardinal(d, w, pid_atom, XA_CARDINAL); pid && *pid != 0)
          if (auto app = process_app(static_cast<std::uint32_t>(*pid))) out.app = app->name;
        // Without a process name the hint stands in, instance first: "xterm" with class "XTerm"
        // gives "xterm", and an empty instance gives "XTerm".
        if (out.app.empty()) out.app = out.instance.empty() ? out.window_class : out.instance;
        return out;
      }
      Window parent = None, root_return = None;
      Window* children = nullptr;
      unsigned int count = 0;
      // When the tree query fails, the loop ends and the highest window reached so far is reported
      // by id alone.
      if (!XQueryTree(d, w, &root_return, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    FocusedWindow out;
    out.id = top;
    return out;
  }

  static std::optional<ForegroundApp> process_app(std::uint32_t pid) {
    ForegroundApp app;
    app.pid = pid;
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    // The exe link cannot be read for every process, for example one of another user; comm usually
    // still can, but then image_path stays empty and the name is the kernel's short one.
    const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    if (!ec) {
      app.image_path = exe.string();
      app.name = exe.filename().string();
    } else {
      std::ifstream comm(proc / "comm");
      std::getline(comm, app.name);
    }
    // A process that has already exited gives neither source, so it counts as no application.
    if (app.name.empty()) return std::nullopt;
    return app;
  }

 private:
  static std::optional<unsigned long> read_cardinal(Display* d, Window w, Atom prop, Atom type) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length of 1 counts 32-bit units, so at most one value is fetched. A missing property
    // still returns Success, with count 0, which the check below turns into nullopt.
    if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual_type, &format, &count, &after, &data) != Success)
      return std::nullopt;
    std::optional<unsigned long> out;
    // Xlib hands format 32 data over as C longs, 8 bytes each on 64-bit Linux, so it is read as
    // unsigned long and not as a 32-bit integer.
    if (data && count == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
  }

  std::mutex mutex_;
  OwnDisplay display_;
};

}  // namespace

std::shared_ptr<ForegroundWindow> make_foreground_window() { return std::make_shared<X11Foreground>(); }

}  // namespace tovren::platform::x11
