#pragma once
// Reading windows back from the X server, as another program would see them.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

namespace tovren::test {

struct XWindowInfo {
  Window id = 0;
  bool mapped = false;
  int x = 0;  // root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
};

// Windows of other programs can vanish between listing and asking about them: such an X error is normal
// here and must not end the test process (Xlib's default handler exits).
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class XClient {
 public:
  XClient() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_errors); }
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  explicit operator bool() const { return d_ != nullptr; }
  Display* display() { return d_; }

  // Every window in the tree whose WM_NAME is exactly `title` and, when `pid` is given, that belongs to
  // that process (tests run side by side on one display).
  std::vector<Window> find_by_title(const std::string& title, long pid = 0) {
    std::vector<Window> out;
    if (d_) walk(DefaultRootWindow(d_), title, out);
    if (pid != 0) std::erase_if(out, [&](Window w) { return window_pid(w) != pid; });
    return out;
  }

  long window_pid(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &n, &after, &data) == Success &&
        data) {
      if (n == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
      XFree(data);
    }
    return pid;
  }

  std::optional<XWindowInfo> info(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
    XWindowInfo i;
    i.id = w;
    i.mapped = a.map_state == IsViewable;
    i.width = a.width;
    i.height = a.height;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &i.x, &i.y, &child);
    return i;
  }

  // The window with the title that a user would call that window: a mapped one first, else the largest
  // (the toolkit also names small helper windows after the application).
  std::optional<XWindowInfo> find_one(const std::string& title, long pid = 0) {
    std::optional<XWindowInfo> best;
    for (Window w : find_by_title(title, pid)) {
      const auto i = info(w);
      if (!i) continue;
      const auto area = [](const XWindowInfo& v) { return static_cast<long>(v.width) * v.height; };
      if (!best || (i->mapped && !best->mapped) || (i->mapped == best->mapped && area(*i) > area(*best))) best = i;
    }
    return best;
  }

  // Asks the window to close, as a window manager does for Alt+F4 or the close button.
  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  void walk(Window w, const std::string& title, std::vector<Window>& out) {
    char* name = nullptr;
    if (XFetchName(d_, w, &name) && name) {
      if (title == name) out.push_back(w);
      XFree(name);
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i], title, out);
      if (children) XFree(children);
    }
  }

  Display* d_;
};

}  // namespace tovren::test
