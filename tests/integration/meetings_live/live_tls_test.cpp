// The live socket over TLS: the server's certificate must chain to a trusted root and name the host.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

namespace tovren::meeting_flow {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct SelfSigned {
  std::string cert_pem, key_pem;
};

// A self-signed certificate for `san` ("DNS:localhost" style entries).
SelfSigned make_certificate(const char* san) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("live test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto to_string = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  SelfSigned out{to_string(cb), to_string(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A WebSocket server over TLS on 127.0.0.1 that accepts any number of upgrades.
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& cert) : tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    asio::co_spawn(io_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static asio::awaitable<void> accept_loop(TlsServer* self) {
    for (;;) {
      tcp::socket sock = co_await self->acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(self->io_, session(self, std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> session(TlsServer* self, tcp::socket sock) {
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(sock)), self->tls_);
    beast::error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.text(true);
    std::string hello = R"({"type":"session_started"})";
    co_await ws.async_write(asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(LiveWsTls, PeerMustBeTrustedAndNamed) {
  const SelfSigned localhost = make_certificate("DNS:localhost,IP:127.0.0.1");
  const SelfSigned other = make_certificate("DNS:other.example");
  struct Case {
    const char* name;
    const SelfSigned& server_cert;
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
    TlsServer server(c.server_cert);
    LiveWsTarget target{.tls = true, .host = c.host, .port = server.port(), .target = "/api/meetings/live/x/stream"};
    LiveWsOptions options;
    options.step_timeout = std::chrono::seconds(5);
    if (c.trust_server_cert) options.extra_ca_pem = c.server_cert.cert_pem;
    auto attempt = [](LiveWsTarget t, LiveWsOptions o) -> Task<std::string> {
      std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer tok"}};
      auto ws = co_await LiveWsStream::connect(std::move(t), std::move(headers), std::move(o));
      std::optional<Json> first = co_await ws->read();
      co_await ws->close();
      co_return first ? first->value("type", "") : std::string("closed");
    };
    if (c.connects) {
      EXPECT_EQ(block_on(*runtime, attempt(target, options)), "session_started");
    } else {
      try {
        block_on(*runtime, attempt(target, options));
        ADD_FAILURE() << "connected";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Live WS TLS handshake failed");
      }
    }
  }
  runtime->shutdown();
}

}  // namespace
}  // namespace tovren::meeting_flow
