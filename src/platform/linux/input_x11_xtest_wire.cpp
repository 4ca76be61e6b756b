// The XTest key event written into the connection's buffer directly. Apart from the rest of the backend:
// Xlib's internal header defines macros (min, max) that clash with the standard library, so it comes last.
#include <cstring>

#include "platform/linux/input_x11_parts.h"

#include <X11/Xlibint.h>
#include <X11/extensions/xtestproto.h>

namespace tovren::platform::x11 {

// Xlib's request macros name the connection `dpy`.
void queue_xtest_key(Display* dpy, int opcode, KeyCode kc, bool press) {
  LockDisplay(dpy);
  xXTestFakeInputReq* req = nullptr;
  GetReq(XTestFakeInput, req);
  // Past its header the request holds whatever the buffer held before: every field is set.
  const CARD16 length = req->length;
  std::memset(req, 0, sizeof *req);
  req->reqType = static_cast<CARD8>(opcode);
  req->xtReqType = X_XTestFakeInput;
  req->length = length;
  req->type = press ? KeyPress : KeyRelease;
  req->detail = kc;
  req->time = CurrentTime;
  req->root = None;
  UnlockDisplay(dpy);
  SyncHandle();
}

}  // namespace tovren::platform::x11
