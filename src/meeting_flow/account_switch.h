#pragma once
// What signing out (or switching servers) does to the meeting work still under way for the old account.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"

namespace tovren::meeting_flow {

// True when the account that `started_with` was taken for has signed out, or the server has changed, or
// anyone has signed in, since: its cloud work must send nothing more and apply nothing.
bool account_changed(app_core::AppState& state, const app_core::DesktopConfig& started_with);

// Called once the credential is gone from the configuration (and the account generation raised). Aborts
// the running upload (its recording stays pending) and every request still in flight for the old account,
// then waits, at most `limit`, until the live socket has closed and no append or upload holds the live
// lock: whatever was on its way to the cloud has gone, and nothing starts again for the old account, since
// each send first checks that the account is still the current one. The recording itself goes on locally.
boost::asio::awaitable<void> end_cloud_work_of_old_account(app_core::AppStatePtr state,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace tovren::meeting_flow
