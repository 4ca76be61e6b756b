#pragma once
// The WebSocket client of the live session, over TLS (the peer's certificate and host name are verified)
// or plain TCP. Kept behind this small header so the WebSocket and TLS headers stay in one file.
//
// A stream is used from one strand: the coroutine that connected it and every coroutine that reads,
// writes or closes it run on the same strand. One read and one write may be outstanding at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "meeting_flow/live_address.h"

namespace tovren::meeting_flow {

struct LiveWsOptions {
  // Each of TCP connect, TLS handshake and upgrade must finish within this.
  std::chrono::milliseconds step_timeout{8000};
  // Trust anchors (PEM) used in addition to the system's root certificates; empty for the program.
  std::string extra_ca_pem;
  // Every send after the upgrade (audio, stop text, ping) must be done within this; a send still stuck
  // then drops the connection.
  std::chrono::milliseconds send_timeout{5000};
  // No frame and no pong from the server for this long: the connection is taken for dead. A silent
  // network drop otherwise goes unnoticed until TCP gives up, many minutes later.
  std::chrono::milliseconds idle_timeout{30000};
  // While nothing else is sent, a ping goes out this often, so a live server always has something to
  // answer within the idle time-out.
  std::chrono::milliseconds ping_interval{5000};
};

// The options every live session uses; tests shorten the time-outs.
LiveWsOptions live_ws_options();
void set_live_ws_options(LiveWsOptions options);

class LiveWsStream {
 public:
  struct Impl;
  explicit LiveWsStream(std::unique_ptr<Impl> impl);
  ~LiveWsStream();
  LiveWsStream(const LiveWsStream&) = delete;
  LiveWsStream& operator=(const LiveWsStream&) = delete;

  // Connects and upgrades on the calling coroutine's executor. Errors: "Live WS TCP connect timeout",
  // "Live WS TCP connect error", "Live WS TLS handshake timeout", "Live WS TLS handshake failed",
  // "Invalid WS client request", "Invalid Authorization header", "Live WS upgrade timeout",
  // "Live WS upgrade rejected".
  // `before_upgrade`, when given, is asked right before the upgrade (which carries the credential) is sent;
  // what it returns is kept until the upgrade has been answered, and nothing refuses the upgrade with
  // "Sign in to Tovren Desktop first".
  using UpgradeGate = std::function<std::shared_ptr<void>()>;
  static boost::asio::awaitable<std::shared_ptr<LiveWsStream>> connect(
      LiveWsTarget target, std::vector<std::pair<std::string, std::string>> headers, LiveWsOptions options,
      UpgradeGate before_upgrade = {});

  // The next JSON message. Text that is not JSON, binary and pong frames are skipped; pings are answered.
  // nullopt when the server closed the stream; Error "Live WS stream error: {error}" on a read failure.
  boost::asio::awaitable<std::optional<Json>> read();
  // One binary frame; Error "Live WS PCM send failed" when it cannot be sent.
  boost::asio::awaitable<void> send_binary(std::vector<std::uint8_t> bytes);
  // One text frame; Error "Live WS stop send failed" when it cannot be sent.
  boost::asio::awaitable<void> send_text(std::string text);
  // A ping carrying `payload` (at most 125 bytes); Error "Live WS ping failed" when it cannot be sent.
  // The server answers in order, after everything sent before it, so its pong shows what it has read.
  boost::asio::awaitable<void> ping(std::string payload);
  // When the server was last heard from: any frame, pong or ping (the connection's end counts too).
  std::chrono::steady_clock::time_point last_heard() const;
  // The payload of the newest pong, empty before the first.
  const std::string& last_pong() const;
  // The close handshake, bounded in time; never throws. The connection is shut down afterwards.
  boost::asio::awaitable<void> close();
  // Drops the connection at once; outstanding operations end with an error.
  void shutdown() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovren::meeting_flow
