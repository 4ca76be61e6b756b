// Key polling, synthetic typing and the foreground application over X11, put together: the key poller and
// the typing share the marks that keep the program's own strokes away from the hotkey.
#include "platform/linux/input_linux.h"
#include "platform/linux/input_linux_parts.h"
#include "platform/linux/input_x11_parts.h"

namespace tovren::platform {

InputServices make_linux_input_services() {
  InputServices s;
  auto marks = std::make_shared<x11::TypingMarks>();
  s.keys = x11::make_key_poller(marks);
  s.typing = x11::make_xtest_typing(marks);
  s.clipboard = make_gtk_clipboard();
  s.media = make_mpris_media_control();
  s.foreground = x11::make_foreground_window();
  return s;
}

}  // namespace tovren::platform
