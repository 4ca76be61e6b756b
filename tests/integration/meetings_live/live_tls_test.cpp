// The live socket over TLS: the server's certificate must chain to a trusted root and name the host.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/async.h"
#include "meeting_flow/live_ws.h"
#include "support/runtime_end.h"
#include "support/tls_server.h"

namespace tovren::meeting_flow {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using test::TestCertificate;

// Accepts the upgrade, says the session started and waits for the client's first message.
asio::awaitable<void> live_session(tcp::socket sock, ssl::context& tls) {
  // The TLS layer keeps only a reference to the context, so tls must outlive this coroutine, while
  // the socket itself is moved in.
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(sock)), tls);
  beast::error_code ec;
  // Errors land in ec instead of being thrown: a client that rejects the certificate breaks off
  // around here, which is an expected end for half of the cases.
  co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws.text(true);
  std::string hello = R"({"type":"session_started"})";
  co_await ws.async_write(asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buf;
  // The result is ignored. The read keeps the stream alive until the client's message or close
  // arrives, and Beast answers a close frame from within it.
  co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
}

TEST(LiveWsTls, PeerMustBeTrustedAndNamed) {
  const TestCertificate localhost = test::make_test_certificate("DNS:localhost,IP:127.0.0.1");
  const TestCertificate other = test::make_test_certificate("DNS:other.example");
  // The last case trusts the very certificate the server presents, so only the name can fail: it
  // covers other.example while the client asks for localhost.
  struct Case {
    const char* name;
    const TestCertificate& server_cert;
    const char* host;
    bool trust_server_cert;
    bool connects;
  } cases[] = {
      {"trusted, named host", localhost, "localhost", true, true},
      {"trusted, named address", localhost, "127.0.0.1", true, true},
      {"not trusted", localhost, "localhost", false, false},
      {"trusted, other name", other, "localhost", true, false},
  };
  auto runtime = Runtime::create(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsTestServer server(c.server_cert, live_session);
    LiveWsTarget target{.tls = true, .host = c.host, .port = server.port(), .target = "/api/meetings/live/x/stream"};
    LiveWsOptions options;
    options.step_timeout = std::chrono::seconds(5);
    if (c.trust_server_cert) options.extra_ca_pem = c.server_cert.cert_pem;
    // The inputs come by value so that the coroutine's frame owns them while it is suspended.
    auto attempt = [](LiveWsTarget t, LiveWsOptions o) -> Task<std::string> {
      std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer tok"}};
      auto ws = co_await LiveWsStream::connect(std::move(t), std::move(headers), std::move(o));
      std::optional<Json> first = co_await ws->read();
      co_await ws->close();
      // A stream that ends before any message yields "closed", which fails the comparison below
      // instead of dereferencing an empty optional.
      co_return first ? first->value("type", "") : std::string("closed");
    };
    if (c.connects) {
      EXPECT_EQ(block_on(*runtime, attempt(target, options)), "session_started");
    } else {
      // ADD_FAILURE does not throw, so an unexpected connection is recorded and the next case
      // still runs.
      try {
        block_on(*runtime, attempt(target, options));
        ADD_FAILURE() << "connected";
      } catch (const Error& e) {
        // The exact text ties the failure to the handshake; a refused connection or a failed
        // upgrade must not pass for a rejected certificate.
        EXPECT_STREQ(e.what(), "Live WS TLS handshake failed");
      }
    }
  }
  // The cases share this runtime, so it ends after the last one, when each case's server is
  // already gone.
  test::end_runtime(runtime);
}

}  // namespace
}  // namespace tovren::meeting_flow
