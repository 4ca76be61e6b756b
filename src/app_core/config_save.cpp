#include "app_core/config_save.h"

#include <spdlog/spdlog.h>

#include "base/async.h"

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
  AppState* s = state.get();
  auto save = [s] { save_config_ignoring_failure(*s); };
  if (s->runtime) {
    co_await run_blocking(s->runtime->blocking_pool(), std::move(save));
  } else {
    save();
  }
}

}  // namespace tovren::app_core
