#pragma once
// TLS on loopback for the client tests: a self-signed certificate made on the spot, and a server on
// 127.0.0.1 with its own thread that hands every accepted connection to the test's session.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tovren::test {

struct TestCertificate {
  std::string cert_pem, key_pem;
};

// A self-signed certificate (its own root) for the subject alternative names in `san` ("DNS:localhost,
// IP:127.0.0.1" style), valid for the two hours before `valid_until` (seconds from now).
TestCertificate make_test_certificate(const char* san, long valid_until = 3600);

class TlsTestServer {
 public:
  // Runs on the server's thread for each connection; the TLS handshake is the session's own (the
  // context already holds the certificate). Capture nothing: pass what it needs through the server.
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, boost::asio::ssl::context&)>;

  TlsTestServer(const TestCertificate& cert, Session session);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovren::test
