// The HTTPS client against a TLS server on loopback: it connects to a server whose certificate chains to a
// trusted root and names the host, refuses any other, and the message the user sees says why.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api_client/cloud.h"
#include "cloud_test_util.h"
#include "support/tls_server.h"

namespace tovren::api_client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using test::TestCertificate;

// Answers every request with {"ok":"tls"}.
asio::awaitable<void> answer_ok(tcp::socket sock, ssl::context& tls) {
  // The stream owns the socket but refers to the TLS context, which must outlive this coroutine.
  ssl::stream<tcp::socket> stream(std::move(sock), tls);
  boost::system::error_code ec;
  // A client that rejects the certificate breaks off the handshake. That is expected in most cases
  // here, so the error is stored in ec and ends the coroutine quietly instead of throwing.
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string head;
  // Reads up to the blank line that ends the headers; the request is a GET, so no body has to be
  // consumed before the reply.
  co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::string body = R"({"ok":"tls"})";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(Https, TrustedNamedCertificateConnectsAndAnyOtherIsRefusedWithItsCause) {
  const TestCertificate named = test::make_test_certificate("DNS:localhost,IP:127.0.0.1");
  const TestCertificate other_name = test::make_test_certificate("DNS:other.example");
  // Carries the same names as the first certificate, so the case that trusts this one in its place
  // can fail through trust alone.
  const TestCertificate stranger = test::make_test_certificate("DNS:localhost,IP:127.0.0.1");
  const TestCertificate expired = test::make_test_certificate("DNS:localhost,IP:127.0.0.1", -60);
  // The certificates are held by reference and pointer, so they must stay alive in this function
  // for as long as the table is used.
  struct Case {
    const char* name;
    const TestCertificate& served;
    const TestCertificate* trusted;  // nullptr: the system's roots
    const char* host;
    std::string want;  // the message the user sees; empty: the call succeeds
  } cases[] = {
      {"trusted, named host", named, &named, "localhost", ""},
      {"trusted, named address", named, &named, "127.0.0.1", ""},
      {"system roots only", named, nullptr, "localhost", "Failed loading meeting: the server's certificate is not trusted"},
      {"another root", named, &stranger, "localhost", "Failed loading meeting: the server's certificate is not trusted"},
      {"trusted, other name", other_name, &other_name, "localhost",
       "Failed loading meeting: the server's certificate does not match its name"},
      {"trusted, expired", expired, &expired, "localhost", "Failed loading meeting: the server's certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsTestServer server(c.served, answer_ok);
    HttpClientSettings settings = default_http_settings();
    // A null pointer leaves the default settings untouched, which makes the client rely on the
    // system's roots.
    if (c.trusted) settings.trusted_roots_pem = c.trusted->cert_pem;
    HttpClients client(settings);
    app_core::DesktopConfig cfg;
    // The host written here is the name the certificate is checked against. Both spellings lead to
    // the same loopback server, so a case can vary the name without changing the connection.
    cfg.server_url = "https://" + std::string(c.host) + ":" + std::to_string(server.port());
    cfg.session_token = "tok";
    CloudRequest req;
    req.url = cloud_url(cfg, "/api/transcripts/tr_1");
    std::string message;
    Json value;
    try {
      // The last argument is the context that opens each expected message; the certificate's cause
      // is appended after a colon.
      value = test::run_task(cloud_json_call(client, cfg, std::move(req), "Failed loading meeting"));
    } catch (const std::exception& e) {
      message = outer_message(e);
    }
    // The message stays empty when nothing is thrown, so this comparison covers success and
    // refusal alike. The reply is examined just for success, as a refused call leaves value null.
    EXPECT_EQ(message, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(value, (Json{{"ok", "tls"}}));
    }
  }
}

}  // namespace
}  // namespace tovren::api_client
