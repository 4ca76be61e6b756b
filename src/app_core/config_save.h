#pragma once
// Saving the shared configuration from the places that change it. A failed save never fails the change:
// it holds in memory for this run and goes out with the next successful save.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"

namespace tovren::app_core {

// Writes the latest configuration now (see save_latest_config); the caller holds no configuration lock and
// is not a runtime worker. Does nothing without a credential protector.
void save_config_ignoring_failure(AppState& state);

// The same from a coroutine: on the blocking pool, or right here when the state has no runtime.
boost::asio::awaitable<void> save_config_quietly(AppStatePtr state);

// Saves a configuration that carries a new credential, on the blocking pool (right here without a runtime).
// Nothing when it is stored; else why it could not be (its protection failed, or the save did), so that the
// sign-in can say it holds for this run only.
boost::asio::awaitable<std::optional<std::string>> save_config_with_credential(AppStatePtr state);

}  // namespace tovren::app_core
