/*
 * Writes the shared configuration from plain code and from coroutines. Each save hands
 * save_latest_config a callback, not a copy made early, so one that waited its turn still writes
 * the newest values. Thrown failures end here in the log, and the credential save also returns the
 * reason.
 */
#include "app_core/config_save.h"

#include <spdlog/spdlog.h>

#include "base/async.h"
#include "base/error.h"

namespace tovren::app_core {

void save_config_ignoring_failure(AppState& state) {
  if (!state.platform || !state.platform->credentials) return;
  try {
    save_latest_config([&state] { return state.config.copy(); }, state.data_dir, *state.platform->credentials);
  } catch (const std::exception& e) {
    spdlog::debug("config save failed: {}", e.what());
  }
}

boost::asio::awaitable<void> save_config_quietly(AppStatePtr state) {
  // `state` stays in the coroutine frame until the await ends, so the job on the pool can use this
  // bare pointer.
  AppState* s = state.get();
  auto save = [s] { save_config_ignoring_failure(*s); };
  if (s->runtime) {
    co_await run_blocking(s->runtime->blocking_pool(), std::move(save));
  } else {
    save();
  }
}

boost::asio::awaitable<std::optional<std::string>> save_config_with_credential(AppStatePtr state) {
  AppState* s = state.get();
  auto save = [s]() -> std::optional<std::string> {
    if (!s->platform || !s->platform->credentials) return std::string("no credential protection on this computer");
    std::string protect_failure;
    try {
      save_latest_config([s] { return s->config.copy(); }, s->data_dir, *s->platform->credentials, &protect_failure);
    } catch (const std::exception& e) {
      spdlog::warn("The configuration with the new sign-in could not be saved: {}", e.what());
      return outer_message(e);
    }
    // The save itself succeeded here, but the credential went into the file as null.
    if (!protect_failure.empty()) return protect_failure;
    return std::nullopt;
  };
  if (s->runtime) co_return co_await run_blocking(s->runtime->blocking_pool(), std::move(save));
  co_return save();
}

}  // namespace tovren::app_core
