/*
 * Runs a small TLS endpoint for client tests, with a key and certificate generated in memory. The
 * constructor loads both into the TLS context, stores the session and queues the accept loop
 * before it starts the thread that runs the io_context. Each accepted socket goes to a session
 * coroutine on that one thread, so sessions interleave at their co_await points and a blocking one
 * holds up the rest. Destruction stops the context, then joins the thread.
 */
#include "support/tls_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovren::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, because `data` points into the BIO's own buffer.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificate make_test_certificate(const char* san, long valid_until) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Both times count from now: the default 3600 gives one hour ago to one hour ahead, and -60 a
  // certificate that ran out a minute ago.
  X509_gmtime_adj(X509_getm_notBefore(x), valid_until - 7200);
  X509_gmtime_adj(X509_getm_notAfter(x), valid_until);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tls test"), -1, -1, 0);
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
  TestCertificate out{pem_of([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x),
                      pem_of([](BIO* b, void* o) {
                        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
                      }, key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

struct TlsTestServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Port 0 lets the system pick a free port. The acceptor listens once constructed, so port() has
  // its answer before the thread runs.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  Session session;
  std::thread thread;

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      tcp::socket sock = co_await self->acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(self->io, self->session(std::move(sock), self->tls), asio::detached);
    }
  }
};

TlsTestServer::TlsTestServer(const TestCertificate& cert, Session session) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  impl_->session = std::move(session);
  // Queued before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsTestServer::~TlsTestServer() {
  // A pending accept keeps run() going, so join() would wait forever without this.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace tovren::test
