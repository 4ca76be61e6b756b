#pragma once
// What signing out (or switching servers) does to the meeting work still under way for the old account.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "meeting_flow/session_registry.h"

namespace tovren::meeting_flow {

// True when the account that `started_with` was taken for has signed out, or the server has changed, or
// anyone has signed in, since: its cloud work must send nothing more and apply nothing.
bool account_changed(app_core::AppState& state, const app_core::DesktopConfig& started_with);

// The live socket's WebSocket upgrade carries the credential. A turn is taken right before the upgrade
// is sent and held until it has been answered (or failed): refused once the account has changed since
// `started_with` was taken, and a sign-out (end_cloud_work_of_old_account) waits for the turns taken
// before it, so that no upgrade with the old credential goes out after the sign-out has answered.
class LiveUpgradeTurn {
 public:
  static std::optional<LiveUpgradeTurn> take(app_core::AppState& state, const app_core::DesktopConfig& started_with);

 private:
  using Turn = CountedTurns<const app_core::AppState*>::Turn;
  explicit LiveUpgradeTurn(Turn turn) : turn_(std::move(turn)) {}
  Turn turn_;
};
// How many upgrades of `state` are on their way now.
int live_upgrades_on_the_way(const app_core::AppState& state);

// Called once the credential is gone from the configuration (and the account generation raised). Aborts
// the running upload (its recording stays pending) and every request still in flight for the old account,
// then waits, at most `limit`, until the live socket has closed, no append or upload holds the live lock
// and no live upgrade is on its way: whatever was on its way to the cloud has gone, and nothing starts
// again for the old account, since each send first checks that the account is still the current one. The
// recording itself goes on locally.
boost::asio::awaitable<void> end_cloud_work_of_old_account(app_core::AppStatePtr state,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace tovren::meeting_flow
