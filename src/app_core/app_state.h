#pragma once
// The one record every task, thread and route handler shares. Built once by app_state_new; lives until the
// process ends. Mutable data sits behind the named locks; they are never nested except runtime state then
// call detector.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app_core/config.h"
#include "app_core/runtime_state.h"
#include "base/event_bus.h"
#include "base/guarded.h"
#include "base/runtime.h"
#include "dictation_flow/gesture.h"
#include "meeting_flow/call_detector.h"
#include "platform/platform.h"

namespace tovren {
class AsyncMutex;
}

namespace tovren::audio_engine {
class AudioEngine;
}

namespace tovren::api_client {
class HttpClients;
}

namespace tovren::dictation_flow {
struct DictationServices;
}

namespace tovren::app_core {

std::shared_ptr<AsyncMutex> make_live_lock();

struct AppState {
  std::filesystem::path data_dir;
  std::string ui_token;
  std::filesystem::path spool_dir;
  Guarded<std::uint16_t> server_port;
  Guarded<DesktopConfig> config;
  Guarded<RuntimeState> runtime_state;
  std::atomic<bool> capture_active{false};
  std::shared_ptr<EventBus> ui_events;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<audio_engine::AudioEngine> audio_engine;
  std::shared_ptr<api_client::HttpClients> http_clients;
  Guarded<dictation_flow::GestureState> gesture;
  std::shared_ptr<dictation_flow::DictationServices> dictation;
  Guarded<meeting_flow::CallDetector> call_detector;  // after runtime_state when both are held
  // Held by the live socket's stop sequence and by the spool upload; the live supervisor only tries it.
  std::shared_ptr<AsyncMutex> live_lock = make_live_lock();
};

using AppStatePtr = std::shared_ptr<AppState>;

// Throws on a data folder or spool folder that cannot be created (the system error, no context).
AppStatePtr app_state_new(const std::filesystem::path& data_dir, std::shared_ptr<Runtime> runtime,
                          std::shared_ptr<platform::Platform> platform);

void upsert_json_by_id(std::vector<Json>& list, Json item);
bool match_json_id(const Json& element, std::string_view id);
void set_shared_status_text(AppState& state, std::string text, bool is_error);

}  // namespace tovren::app_core
