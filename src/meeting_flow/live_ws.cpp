/*
 * Runs the client side of a WebSocket over plain TCP or TLS: JSON messages come in, binary and
 * text frames and pings go out. connect checks its input, resolves, connects, does the TLS
 * handshake if asked, passes the caller's gate and upgrades, with a time limit on each network
 * step; it hands back a stream that is ready for use. After that the public methods pick the plain
 * or TLS socket and run one shared template on it. Impl holds the socket, the read buffer and the
 * signs of life without a lock, so calls and callbacks must run on one strand, with at most one
 * read and one write pending. Failures are thrown as Error, while a close by the server ends
 * reading with an empty result.
 */
#include "meeting_flow/live_ws.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/error.h"

namespace tovren::meeting_flow {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Callbacks and deadlines hold references to this object, so it must keep its address; moving the
// unique_ptr that owns it does not change that.
struct LiveWsStream::Impl {
  std::unique_ptr<ssl::context> tls;  // declared first: outlives the stream that uses it
  // Index 0 is plain and index 1 is TLS, as the get_if and get calls below expect. Until connect
  // assigns it, this is a null plain pointer that drop must not meet.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;
  std::chrono::milliseconds send_timeout{5000};
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  std::string pong;

  // Closes the TCP socket without a close frame. Pending reads and writes then finish with an
  // error, which is how a stuck write gets back to its caller.
  void drop() noexcept {
    if (auto* p = std::get_if<0>(&ws)) {
      beast::get_lowest_layer(**p).close();
    } else if (auto* q = std::get_if<1>(&ws)) {
      beast::get_lowest_layer(**q).close();
    }
  }
};

namespace {
std::mutex g_options_mutex;
LiveWsOptions g_options;
}  // namespace

// Hands out a copy made under the mutex, so a later set_live_ws_options does not change options a
// caller already holds.
LiveWsOptions live_ws_options() {
  std::lock_guard g(g_options_mutex);
  return g_options;
}

void set_live_ws_options(LiveWsOptions options) {
  std::lock_guard g(g_options_mutex);
  g_options = std::move(options);
}

namespace {

constexpr std::chrono::seconds kCloseTimeout{2};
constexpr int kSendBufferBytes = 128 * 1024;

// Control characters other than tab are refused, since a CR or LF would end the header line and
// start another. An empty value is refused too.
bool header_value_ok(std::string_view v) {
  if (v.empty()) return false;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and count
  // as a control character.
  for (unsigned char c : v)
    if (c == 0x7f || (c < 0x20 && c != '\t')) return false;
  return true;
}

// Blanks, colons, control characters and non-ASCII bytes would break the "name: value" form:
// "X-Id" passes, "X Id" and "X:Id" do not.
bool header_name_ok(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

// A blank would end the target early in the request line, so it has to arrive already
// percent-encoded.
bool target_ok(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// Bounds a step that has no time-out of its own: when the time runs out, `on_expiry` runs on the strand.
// Disarmed when destroyed, so the callback never runs after the step's owner is gone.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds d, std::function<void()> on_expiry)
      : s_(std::make_shared<State>(ex)) {
    s_->fn = std::move(on_expiry);
    s_->timer.expires_after(d);
    // The handler shares ownership of the state, so it can still run after the Deadline is gone
    // and find armed false. That test is needed beside `ec`: cancel comes too late for a handler
    // that is already queued.
    s_->timer.async_wait([s = s_](beast::error_code ec) {
      if (ec || !s->armed) return;
      // Set before the callback, so the step that the callback wakes sees that it ran out of time.
      s->expired = true;
      s->fn();
    });
  }
  ~Deadline() {
    s_->armed = false;
    // Frees what the callback captured, such as the resolver, without waiting for the handler to
    // run.
    s_->fn = nullptr;
    s_->timer.cancel();
  }
  // A copy would share the state, and its destructor would disarm the original.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return s_->expired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> fn;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> s_;
};

template <class Ws>
void prepare_stream(Ws& ws, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The decorator runs later, while the handshake request is built, so it owns a copy of the
  // headers. set replaces a field of the same name; of two equal names the last one counts.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // One send is one frame.
  ws.auto_fragment(false);
}

template <class Ws>
asio::awaitable<void> upgrade(Ws& ws, const std::string& host_header, const std::string& target,
                              std::chrono::milliseconds step) {
  // This limit on the TCP stream covers the whole exchange of request and response.
  beast::get_lowest_layer(ws).expires_after(step);
  beast::error_code ec;
  co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw Error("Live WS upgrade timeout");
  if (ec) throw Error("Live WS upgrade rejected");
  // The limit must be lifted, or it would strike a later read or write. From here the WebSocket's
  // own settings apply.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kCloseTimeout;  // bounds the close handshake from here on
  // A quiet server does not end a read. Callers can judge silence from last_heard and send pings
  // themselves.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// Keeps the time the server was last heard from, and the newest pong.
template <class Ws>
void watch_control_frames(Ws& ws, LiveWsStream::Impl& impl) {
  // Beast calls this from within a read, so pings and pongs are noticed while a read is pending.
  // The payload view is valid for the call alone and is therefore copied.
  ws.control_callback([&impl](websocket::frame_type kind, beast::string_view payload) {
    impl.heard = std::chrono::steady_clock::now();
    if (kind == websocket::frame_type::pong) impl.pong.assign(payload.data(), payload.size());
  });
}

// Loops until a text frame holds valid JSON; binary frames and malformed text are skipped without
// an error.
template <class Ws>
asio::awaitable<std::optional<Json>> read_message(Ws& ws, LiveWsStream::Impl& impl) {
  beast::flat_buffer& buffer = impl.buffer;
  for (;;) {
    // async_read appends to the buffer, so leftovers of the previous message would run into the
    // next one.
    buffer.clear();
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    impl.heard = std::chrono::steady_clock::now();
    // An orderly close by the server gives nullopt; a broken connection throws below.
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) throw Error("Live WS stream error: " + ec.message());
    if (!ws.got_text()) continue;
    std::optional<Json> value = try_parse_json_strict(beast::buffers_to_string(buffer.data()));
    if (!value) continue;
    co_return value;
  }
}

// The bytes are not copied here, so the caller has to keep them alive until this returns. When
// send_timeout passes, the deadline drops the connection, the write ends with an error and the
// result is false; the stream is of no further use then.
template <class Ws>
asio::awaitable<bool> write_frame(Ws& ws, LiveWsStream::Impl& impl, bool text, const void* data, std::size_t size) {
  // The frame type is a setting of the stream that stays in force, so it is set for each frame.
  ws.text(text);
  beast::error_code ec;
  Deadline deadline(ws.get_executor(), impl.send_timeout, [&impl] { impl.drop(); });
  co_await ws.async_write(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  // The deadline is tested as well, because a write can succeed just as the time runs out and the
  // socket is closed.
  co_return !ec && !deadline.expired();
}

template <class Ws>
asio::awaitable<bool> write_ping(Ws& ws, LiveWsStream::Impl& impl, const std::string& payload) {
  beast::error_code ec;
  websocket::ping_data data;
  // A control frame holds at most 125 bytes: of a 130-byte payload the first 125 are sent, and the
  // pong echoes just those.
  data.assign(payload.data(), std::min(payload.size(), data.max_size()));
  Deadline deadline(ws.get_executor(), impl.send_timeout, [&impl] { impl.drop(); });
  co_await ws.async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !deadline.expired();
}

// Errors of the close handshake are ignored and the socket is closed in either case. kCloseTimeout
// bounds the wait, and a stream that is no longer open skips the handshake.
template <class Ws>
asio::awaitable<void> close_stream(Ws& ws) {
  beast::error_code ec;
  if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(ws).close();
}

}  // namespace

LiveWsStream::LiveWsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as deleting it through the unique_ptr requires.
LiveWsStream::~LiveWsStream() = default;

namespace {

asio::awaitable<tcp::resolver::results_type> resolve_host(std::string host, std::uint16_t port,
                                                          std::chrono::milliseconds step) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  beast::error_code ec;
  Deadline deadline(ex, step, [resolver] { resolver->cancel(); });
  tcp::resolver::results_type endpoints = co_await resolver->async_resolve(
      host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  // Tested before `ec`, since the cancelled lookup also reports an error and would pass for a
  // connect error.
  if (deadline.expired()) throw Error("Live WS TCP connect timeout");
  if (ec) throw Error("Live WS TCP connect error");
  co_return endpoints;
}

// `until` is a point in time shared with the lookup: with a 10 s step, a lookup of 4 s leaves 6 s
// for trying all the endpoints.
asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, tcp::resolver::results_type endpoints,
                                  std::chrono::steady_clock::time_point until) {
  beast::error_code ec;
  stream.expires_at(until);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw Error("Live WS TCP connect timeout");
  if (ec) throw Error("Live WS TCP connect error");
  // Sends small frames without waiting to fill a packet. The error codes of both options are not
  // looked at, so a system that refuses one still gets a connection.
  stream.socket().set_option(tcp::no_delay(true), ec);
  // A small send buffer: audio that a dead connection swallows stays little, and a send into it gets stuck
  // (and runs into its deadline) soon. It still holds seconds of audio, so a live link keeps up.
  stream.socket().set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
}

asio::awaitable<void> tls_handshake(TlsWs& ws, std::string host, std::chrono::milliseconds step) {
  auto& tls_stream = ws.next_layer();
  beast::error_code addr_ec;
  // Parsed just to see whether the host is an address; an error here means it is a name.
  asio::ip::make_address(host, addr_ec);
  // Server name indication is for names only, never for addresses.
  if (addr_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str()))
    throw Error("Live WS TLS handshake failed");
  // The chain is checked by verify_peer in the context; this adds that the certificate is issued
  // for this host.
  tls_stream.set_verify_callback(ssl::host_name_verification(host));
  beast::error_code ec;
  beast::get_lowest_layer(ws).expires_after(step);
  co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw Error("Live WS TLS handshake timeout");
  if (ec) throw Error("Live WS TLS handshake failed");
}

// The extra PEM is added to the system's roots and does not replace them; one that cannot be
// loaded fails the connection before the handshake.
std::unique_ptr<ssl::context> client_tls_context(const std::string& extra_ca_pem) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!extra_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(extra_ca_pem), ec);
    if (ec) throw Error("Live WS TLS handshake failed");
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace

// Lookup and TCP connect share one step_timeout, while TLS and the upgrade get a fresh one each: a
// step of 5 s allows about 15 s with TLS and 10 s without. Input is checked before any network
// use.
asio::awaitable<std::shared_ptr<LiveWsStream>> LiveWsStream::connect(
    LiveWsTarget target, std::vector<std::pair<std::string, std::string>> headers, LiveWsOptions options,
    UpgradeGate before_upgrade) {
  for (const auto& h : headers) {
    if (header_value_ok(h.second) && header_name_ok(h.first)) continue;
    if (h.first == "Authorization") throw Error("Invalid Authorization header");
    throw Error("Invalid WS client request");
  }
  if (target.host.empty() || !target_ok(target.target)) throw Error("Invalid WS client request");
  const std::uint16_t default_port = target.tls ? 443 : 80;
  std::string host_header;
  // A colon marks an IPv6 address, which needs brackets to set it apart from the port: "::1" with
  // port 8080 becomes "[::1]:8080".
  if (target.host.find(':') != std::string::npos) {
    host_header = "[" + target.host + "]";
  } else {
    host_header = target.host;
  }
  // The default port is left out: with TLS, 443 is not written and 8443 is.
  if (target.port != default_port) host_header += ":" + std::to_string(target.port);

  auto ex = co_await asio::this_coro::executor;
  const auto step = options.step_timeout;
  const auto connect_until = std::chrono::steady_clock::now() + step;
  tcp::resolver::results_type endpoints = co_await resolve_host(target.host, target.port, step);
  beast::tcp_stream tcp_stream(ex);
  co_await connect_tcp(tcp_stream, endpoints, connect_until);

  auto impl = std::make_unique<Impl>();
  impl->send_timeout = options.send_timeout;
  // Holds what the gate returned until connect ends, so it spans the upgrade and is released on a
  // throw as well.
  std::shared_ptr<void> upgrade_turn;
  // The gate is asked as late as possible, right before the upgrade request, so time spent
  // connecting does not age its answer. An empty gate lets the upgrade through; a null result
  // refuses it.
  auto take_upgrade_turn = [&] {
    if (!before_upgrade) return;
    upgrade_turn = before_upgrade();
    if (!upgrade_turn) throw Error("Sign in to Tovren Desktop first");
  };
  if (target.tls) {
    impl->tls = client_tls_context(options.extra_ca_pem);
    // The stream refers to the context, so the context is stored in impl first. If a later step
    // throws, `ws` is destroyed before `impl`, which keeps that order.
    auto ws = std::make_unique<TlsWs>(std::move(tcp_stream), *impl->tls);
    co_await tls_handshake(*ws, target.host, step);
    prepare_stream(*ws, headers);
    take_upgrade_turn();
    co_await upgrade(*ws, host_header, target.target, step);
    watch_control_frames(*ws, *impl);
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(std::move(tcp_stream));
    prepare_stream(*ws, headers);
    take_upgrade_turn();
    co_await upgrade(*ws, host_header, target.target, step);
    watch_control_frames(*ws, *impl);
    impl->ws = std::move(ws);
  }
  // Counting starts now, so the time spent on the handshakes is not taken for silence of the
  // server.
  impl->heard = std::chrono::steady_clock::now();
  auto stream = std::make_shared<LiveWsStream>(std::move(impl));
  co_return stream;
}

asio::awaitable<std::optional<Json>> LiveWsStream::read() {
  if (auto* p = std::get_if<0>(&impl_->ws)) co_return co_await read_message(**p, *impl_);
  co_return co_await read_message(*std::get<1>(impl_->ws), *impl_);
}

// Takes the bytes by value: they live in this coroutine's frame until the write is done.
asio::awaitable<void> LiveWsStream::send_binary(std::vector<std::uint8_t> bytes) {
  bool ok = false;
  if (auto* p = std::get_if<0>(&impl_->ws)) {
    ok = co_await write_frame(**p, *impl_, false, bytes.data(), bytes.size());
  } else {
    ok = co_await write_frame(*std::get<1>(impl_->ws), *impl_, false, bytes.data(), bytes.size());
  }
  if (!ok) throw Error("Live WS PCM send failed");
}

asio::awaitable<void> LiveWsStream::send_text(std::string text) {
  bool ok = false;
  if (auto* p = std::get_if<0>(&impl_->ws)) {
    ok = co_await write_frame(**p, *impl_, true, text.data(), text.size());
  } else {
    ok = co_await write_frame(*std::get<1>(impl_->ws), *impl_, true, text.data(), text.size());
  }
  if (!ok) throw Error("Live WS stop send failed");
}

// Returns once the ping is written; the answer shows up in last_pong while a read is running.
asio::awaitable<void> LiveWsStream::ping(std::string payload) {
  bool ok = false;
  if (auto* p = std::get_if<0>(&impl_->ws)) {
    ok = co_await write_ping(**p, *impl_, payload);
  } else {
    ok = co_await write_ping(*std::get<1>(impl_->ws), *impl_, payload);
  }
  if (!ok) throw Error("Live WS ping failed");
}

std::chrono::steady_clock::time_point LiveWsStream::last_heard() const { return impl_->heard; }
// The reference shows later pongs too; copy the string to compare across a wait.
const std::string& LiveWsStream::last_pong() const { return impl_->pong; }

asio::awaitable<void> LiveWsStream::close() {
  if (auto* p = std::get_if<0>(&impl_->ws)) {
    co_await close_stream(**p);
  } else {
    co_await close_stream(*std::get<1>(impl_->ws));
  }
}

// The abrupt counterpart of close: no close frame and no waiting, and a pending read throws.
void LiveWsStream::shutdown() noexcept { impl_->drop(); }

}  // namespace tovren::meeting_flow
