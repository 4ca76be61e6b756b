#pragma once
// The live cloud meeting: creating it for a new recording, and the WebSocket session that streams the
// meeting's spool to the cloud while it records, ending with the stop exchange under the live lock so that
// the upload never starts before the server holds all the audio.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "base/json.h"
#include "meeting_flow/session_registry.h"

namespace tovren::meeting_flow {

inline constexpr std::uint64_t kLiveTickBytes = 32000;   // 0.5 s of stereo audio per 120 ms tick
inline constexpr std::uint64_t kLiveFinalBytes = 128000;  // the last read before "stop": 2 s

// The cloud id of a live-start reply: the transcript's "id", else the reply's "transcriptId".
std::optional<std::string> live_start_cloud_id(const Json& reply, const Json& transcript);

// What became of a new cloud meeting handed to a recording.
enum class LiveAdoption {
  Streaming,  // the recording goes on: start its socket
  Finished,   // the recording has stopped; its upload finalizes this cloud meeting
  Late,       // the recording's upload already took its record (or it was cancelled): delete the meeting
};
// Stores a new cloud meeting's id in the record of recording `session_id`, through the record's owner
// (on the blocking pool), so that it is ordered against the stop; while that recording is the active
// meeting, the transcript becomes its live document and enters the cached list (notes typed so far kept).
// Shown only while that meeting's cloud side belongs to the account of `config` (the work that created
// the cloud meeting); otherwise the record keeps the id for that account and the answer is Finished.
boost::asio::awaitable<LiveAdoption> adopt_live_cloud_meeting(app_core::AppStatePtr state,
                                                              app_core::DesktopConfig config, std::string session_id,
                                                              std::string cloud_id, Json transcript);

// Creates the cloud meeting of a new recording and, when it is still the active one, starts its socket.
// A failed creation is logged and left to the supervisor.
boost::asio::awaitable<void> start_live_cloud_meeting(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                      std::string title, std::string provider_name,
                                                      std::string session_id);

// A cloud meeting created for a recording that was finished or cancelled before the reply came: the
// recording goes up on its own, so that meeting is deleted instead of left behind. Not awaited.
void delete_late_live_meeting(const app_core::AppStatePtr& state, app_core::DesktopConfig config,
                              std::string cloud_id);

// Spawns run_live_meeting_socket on the runtime; not awaited.
void spawn_live_meeting_socket(app_core::AppStatePtr state, app_core::DesktopConfig config, std::string session_id,
                               std::string cloud_id);

// Held by the append fallback while it may send a recording's audio: that recording's socket sends none
// meanwhile, so no byte goes out twice. The upload and the stop exchange keep the live lock instead,
// which the socket does not need for streaming.
class LiveAppendTurn {
 public:
  explicit LiveAppendTurn(std::string session_id);
  LiveAppendTurn(const LiveAppendTurn&) = delete;
  LiveAppendTurn& operator=(const LiveAppendTurn&) = delete;

 private:
  CountedTurns<std::string>::Turn turn_;
};
bool live_append_running(std::string_view session_id);

// Returns once the live socket of that recording, if one streams, has finished its stop exchange (or
// ended another way); at once when none does. Every path of the exchange is bounded in time.
boost::asio::awaitable<void> wait_for_live_stop_exchange(app_core::AppStatePtr state, std::string session_id);

// One live session: connect, wait for "session_started", stream every 120 ms, stop exchange. Ends on its
// own; failures end it silently (the supervisor's append path carries the audio then).
boost::asio::awaitable<void> run_live_meeting_socket(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     std::string session_id, std::string cloud_id);

}  // namespace tovren::meeting_flow
