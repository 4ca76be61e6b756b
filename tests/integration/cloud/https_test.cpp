// The HTTPS client against a TLS server on loopback: it connects to a server whose certificate chains to a
// trusted root and names the host, refuses any other, and the message the user sees says why.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api_client/cloud.h"
#include "cloud_test_util.h"

namespace tovren::api_client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Certificate {
  std::string cert_pem, key_pem;
};

std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate (its own root) for the subject alternative names in `san`, valid for the two
// hours before `valid_until` (seconds from now).
Certificate make_certificate(const char* san, long valid_until = 3600) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), valid_until - 7200);
  X509_gmtime_adj(X509_getm_notAfter(x), valid_until);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("https test"), -1, -1, 0);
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
  Certificate out{pem_of([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x),
                  pem_of([](BIO* b, void* o) {
                    return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
                  }, key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Answers every request on 127.0.0.1 with {"ok":"tls"} over TLS with the given certificate.
class HttpsServer {
 public:
  explicit HttpsServer(const Certificate& cert)
      : tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    asio::co_spawn(io_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpsServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static asio::awaitable<void> accept_loop(HttpsServer* self) {
    for (;;) {
      tcp::socket sock = co_await self->acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(self->io_, session(self, std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> session(HttpsServer* self, tcp::socket sock) {
    ssl::stream<tcp::socket> stream(std::move(sock), self->tls_);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string head;
    co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string body = R"({"ok":"tls"})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(Https, TrustedNamedCertificateConnectsAndAnyOtherIsRefusedWithItsCause) {
  const Certificate named = make_certificate("DNS:localhost,IP:127.0.0.1");
  const Certificate other_name = make_certificate("DNS:other.example");
  const Certificate stranger = make_certificate("DNS:localhost,IP:127.0.0.1");
  const Certificate expired = make_certificate("DNS:localhost,IP:127.0.0.1", -60);
  struct Case {
    const char* name;
    const Certificate& served;
    const Certificate* trusted;  // nullptr: the system's roots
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
    HttpsServer server(c.served);
    HttpClientSettings settings = default_http_settings();
    if (c.trusted) settings.trusted_roots_pem = c.trusted->cert_pem;
    HttpClients client(settings);
    app_core::DesktopConfig cfg;
    cfg.server_url = "https://" + std::string(c.host) + ":" + std::to_string(server.port());
    cfg.session_token = "tok";
    CloudRequest req;
    req.url = cloud_url(cfg, "/api/transcripts/tr_1");
    std::string message;
    Json value;
    try {
      value = test::run_task(cloud_json_call(client, cfg, std::move(req), "Failed loading meeting"));
    } catch (const std::exception& e) {
      message = outer_message(e);
    }
    EXPECT_EQ(message, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(value, (Json{{"ok", "tls"}}));
    }
  }
}

}  // namespace
}  // namespace tovren::api_client
