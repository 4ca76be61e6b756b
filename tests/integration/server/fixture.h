#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "app_core/app_state.h"
#include "base/ids.h"
#include "base/runtime.h"
#include "ui/http.h"

namespace tovren::test {

// A shared state with just what the server needs: a token, the event bus and a runtime.
inline app_core::AppStatePtr make_server_state() {
  auto s = std::make_shared<app_core::AppState>();
  s->ui_token = ids::new_ui_token();
  s->ui_events = EventBus::create();
  s->runtime = Runtime::create(2, 2);
  return s;
}

}  // namespace tovren::test
