#pragma once
// A recording's owner is the account and the server it was recorded for (its owner mark,
// app_core::account_mark). Every cloud request that names a recording or its cloud id (finalize, upload,
// append, the live socket, delete, notes, edits) asks here first, with the configuration copy its work
// started with, and nothing is sent when the answer is no: the recording waits for its owner, or for the
// user's Retry here; one whose owner left is discarded locally only.
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"

namespace tovren::meeting_flow {

// Whether work that started with `config` may send a request naming a recording owned by `owner`: that
// configuration's sign-in is still the current one, and `owner` is its account on its server (a
// recording made signed out goes to whoever signs in).
bool owner_signed_in(const app_core::AppState& state, const std::optional<std::string>& owner,
                     const app_core::DesktopConfig& config);

// The same for the active meeting `session_id`, under the runtime-state lock: its cloud side is still
// the work's (app_core::meeting_cloud_belongs) and its owner is signed in.
bool active_meeting_owner_signed_in(const app_core::AppState& state, const app_core::RuntimeState& rs,
                                    std::string_view session_id, const app_core::DesktopConfig& config);

// The same for a request that names a cloud id the page gave: when a recording of this program carries
// that cloud id (the active meeting, or one waiting in the spool), its owner must be signed in; any other
// cloud meeting may be named. Takes the runtime-state lock.
bool cloud_id_may_go(app_core::AppState& state, std::string_view cloud_id, const app_core::DesktopConfig& config);

}  // namespace tovren::meeting_flow
