#pragma once
// The web engine is a module of its own, loaded when the first web view is made (its libraries cost most
// of a start-up when linked into the program); this finds it, loads it and hands it the program's side.
#include <functional>

#include "platform/linux/shell_webkit/web_view_module.h"

namespace tovren::platform {

// The two entry points of the web-view module, loaded once for the life of the process.
struct WebViewModule {
  TovrenWebViewNewFn new_view = nullptr;
};

// Throws Error when no candidate loads as this program's web engine. `pages_failed` runs on the toolkit's
// thread when the pages' process kept ending and is no longer started again.
WebViewModule load_web_view_module(std::function<void()> pages_failed);

}  // namespace tovren::platform
