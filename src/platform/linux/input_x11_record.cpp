// The keyboard record's text and the X session it is tied to, and the repairs it asks for.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/socket.h>

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string_view>
#include <vector>
#include <sstream>

#include "platform/linux/input_x11_parts.h"

namespace tovren::platform::x11 {

// Only what empty() looks at keeps a record alive: with nothing but `server` or `pressed` set the
// text is empty, and the typing's write_record() then removes the file. Otherwise each change gets
// a line of its own, a word and then decimal numbers, which parse() reads back.
std::string KeyboardChanges::text() const {
  if (empty()) return {};
  std::string out;
  if (!server.empty()) out += "server " + server + "\n";
  if (caps_unlocked) out += "caps-unlocked\n";
  if (typing) out += "typing\n";
  for (int kc : pressed) out += "pressed " + std::to_string(kc) + "\n";
  for (int kc : let_go) out += "let-go " + std::to_string(kc) + "\n";
  for (const auto& [kc, sym] : bound) out += "bound " + std::to_string(kc) + " " + std::to_string(sym) + "\n";
  return out;
}

KeyboardChanges KeyboardChanges::parse(const std::string& text) {
  KeyboardChanges c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "server") {
      words >> c.server;
    } else if (what == "caps-unlocked") {
      c.caps_unlocked = true;
    } else if (what == "typing") {
      c.typing = true;
    } else if (what == "pressed" || what == "let-go") {
      long kc = 0;
      // X key codes run from 8 to 255. A number that does not parse or lies outside, such as
      // "pressed 300", is dropped here, so the repairs can hand the codes to the server and cast
      // them to KeyCode without checking again.
      if (words >> kc && kc >= 8 && kc <= 255) (what == "pressed" ? c.pressed : c.let_go).insert(static_cast<int>(kc));
    } else if (what == "bound") {
      long kc = 0;
      unsigned long sym = 0;
      if (words >> kc >> sym && kc >= 8 && kc <= 255 && sym != 0 && sym <= 0xFFFFFFFFul)
        c.bound[static_cast<int>(kc)] = static_cast<std::uint32_t>(sym);
    }
  }
  return c;
}

std::string x_session_name(Display* d, bool create) {
  const Atom atom = XInternAtom(d, "_TOVREN_X_SESSION", False);
  // Into a buffer of our own: the read also runs under the grab, where nothing may throw.
  std::array<char, 256> held{};
  const auto read = [&]() noexcept {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::size_t n = 0;
    // The length is asked for in units of 32 bits: 256 / 4 = 64 units, so at most the buffer's 256
    // bytes come back.
    if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, held.size() / 4, False, XA_STRING, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == XA_STRING && format == 8) {
      n = std::min<std::size_t>(count, held.size());
      std::copy_n(data, n, held.begin());
    }
    if (data) XFree(data);
    return n;
  };
  // read() fills `held` before the string is built from it, and a length of 0 gives the empty
  // name.
  if (!create) return std::string(held.data(), read());
  // A new name is made before the grab: between the grab and its ungrab nothing may throw, return early
  // or wait on anything but the server, or the whole desktop stays frozen.
  std::string fresh(32, '0');
  {
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    for (char& c : fresh) c = hex[random() % 16];
  }
  // Asked for on the typing connection when it opens, before it selects any input extension's events.
  ServerGrab grab(d);
  // Looked up again under the grab: a name another program set before it is taken over, and
  // `fresh` is then thrown away.
  const std::size_t n = read();
  if (n == 0)
    XChangeProperty(d, DefaultRootWindow(d), atom, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(fresh.data()), static_cast<int>(fresh.size()));
  grab.end();
  XSync(d, False);
  return n == 0 ? fresh : std::string(held.data(), n);
}

bool connection_alive(Display* d) {
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  // A failed poll (an interrupted one, say) tells nothing about the connection, so it counts as
  // alive.
  if (::poll(&p, 1, 0) < 0) return true;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
  if (p.revents & POLLIN) {
    char c = 0;
    // Readable means either waiting data or an orderly close, and only the close makes recv return
    // 0. Peeking leaves the byte in the socket for Xlib to read.
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }
  return true;
}

bool holds_our_binding(XkbDescPtr xkb, int kc, std::uint32_t sym) {
  // Checked first, because the macros below index the map's arrays by key code.
  if (kc < xkb->min_key_code || kc > xkb->max_key_code) return false;
  return XkbKeyNumGroups(xkb, kc) == 1 && XkbKeyGroupWidth(xkb, kc, 0) == 1 &&
         static_cast<std::uint32_t>(XkbKeySymEntry(xkb, kc, 0, 0)) == sym;
}

void clear_bindings(Display* d, const std::map<int, std::uint32_t>& bound) {
  if (bound.empty()) return;
  XkbPtr xkb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb || !xkb->map) return;
  // Start values that leave hi < lo when no code still holds our binding, so that no map change is
  // sent.
  int lo = 256, hi = -1;
  for (const auto& [kc, sym] : bound) {
    if (!holds_our_binding(xkb.get(), kc, sym)) continue;
    if (XkbChangeTypesOfKey(xkb.get(), kc, 0, XkbGroup1Mask, nullptr, nullptr) != Success) continue;
    xkb->map->key_sym_map[kc].group_info = XkbSetGroupInfo(0, XkbWrapIntoRange, 0);
    lo = std::min(lo, kc);
    hi = std::max(hi, kc);
  }
  if (hi < lo) return;
  // One range spans all cleared codes: for 200 and 203 it starts at 200 and counts 4, so 201 and
  // 202 are sent too, as they were just read.
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(lo);
  changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
  XkbChangeMap(d, xkb.get(), &changes);
  XSync(d, False);
}

bool caps_locked_now(Display* d) {
  // A state that cannot be read counts as unlocked.
  XkbStateRec st{};
  return XkbGetState(d, XkbUseCoreKbd, &st) == Success && (st.locked_mods & LockMask) != 0;
}

namespace {

// The keys the core keyboard's own XTest device holds down, the device XTestFakeKeyEvent presses keys on.
std::set<int> xtest_keys_down(Display* d) {
  std::set<int> down;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; info && i < count; ++i) {
    // A floating device has another `use` and is passed over.
    if (info[i].use != XISlaveKeyboard || std::string_view(info[i].name).find("XTEST") == std::string_view::npos)
      continue;
    XDevice* dev = XOpenDevice(d, static_cast<XID>(info[i].deviceid));
    if (!dev) continue;
    if (XDeviceState* st = XQueryDeviceState(d, dev)) {
      XInputClass* c = st->data;
      for (int k = 0; k < st->num_classes; ++k) {
        if (c->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<XKeyState*>(c);
          // The state is a bit per key code: code 50 is bit 2 of byte 6.
          for (int kc = 8; kc < 256; ++kc)
            if (keys->keys[kc / 8] & (1 << (kc % 8))) down.insert(kc);
        }
        // The class records lie one behind another and differ in size, so each one's own length
        // leads to the next.
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(st);
    }
    XCloseDevice(d, dev);
  }
  if (info) XIFreeDeviceInfo(info);
  return down;
}

}  // namespace

// This and press_xtest_keys() go through the XInput and XTest libraries, so neither may run under
// a ServerGrab.
void release_xtest_keys(Display* d, const std::set<int>& codes) {
  if (codes.empty()) return;
  // Codes already up get no event. CurrentTime is 0 and stands where XTest takes a delay, so the
  // release is not put off.
  for (int kc : xtest_keys_down(d))
    if (codes.count(kc)) XTestFakeKeyEvent(d, static_cast<unsigned>(kc), False, CurrentTime);
  XSync(d, False);
}

void press_xtest_keys(Display* d, const std::set<int>& codes) {
  if (codes.empty()) return;
  // Read once, before any press: with 37 and 50 asked for and 37 still down, only 50 is pressed.
  const std::set<int> down = xtest_keys_down(d);
  for (int kc : codes)
    if (!down.count(kc)) XTestFakeKeyEvent(d, static_cast<unsigned>(kc), True, CurrentTime);
  XSync(d, False);
}

}  // namespace tovren::platform::x11
