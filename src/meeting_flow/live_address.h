#pragma once
// Where the live socket of a cloud meeting connects and what its handshake carries: the stream address
// built from the configured server, language and mode, the pieces of it a connection needs, and the
// credential headers.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_core/config.h"

namespace tovren::meeting_flow {

// "https://x" -> "wss://x", "http://x" -> "ws://x", anything else -> "wss://" + the whole base.
std::string live_ws_base(std::string_view api_base);
// The stream address of one cloud meeting, from the configured server, language and mode.
std::string live_ws_url(const app_core::DesktopConfig& config, std::string_view cloud_id);
// Authorization plus the organisation header. Throws AuthError when no credential is stored.
std::vector<std::pair<std::string, std::string>> live_ws_headers(const app_core::DesktopConfig& config);

// The pieces of a ws/wss address the connection needs.
struct LiveWsTarget {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;
  std::string target;  // path and query
};
// Throws Error "Invalid live WebSocket URL" or "Live WS URL missing host".
LiveWsTarget parse_live_ws_url(std::string_view url);

}  // namespace tovren::meeting_flow
