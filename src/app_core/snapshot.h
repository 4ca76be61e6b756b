#pragma once
// The state snapshot the pages receive, and its publication.
#include <cstdint>

#include "app_core/app_state.h"
#include "app_core/views.h"

namespace tovren::app_core {

// The snapshot as the pages receive it: compact JSON text, members in byte order of their names.
std::string state_snapshot_text(AppState& state);
// The same, parsed.
Json build_state_snapshot(AppState& state);
BannerViewState build_banner_view(const RuntimeState& rs, bool show_bar, MonoTime now);
std::uint64_t meeting_elapsed_seconds(const RuntimeState& rs, MonoTime now);
// " ● MM:SS" with minutes unwrapped.
std::string recording_clock_text(std::uint64_t secs);

// Rebuilds the snapshot, posts the banner, pill and clock window commands and broadcasts "state".
// Must be called without the configuration or runtime-state lock held.
void publish_state(AppState& state);
void abort_upload_and_hide_banner(AppState& state);

}  // namespace tovren::app_core
