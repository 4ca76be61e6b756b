// A call that gets no reply names the transport's cause when it is one the user can act on (here a server
// certificate nobody trusts), the anonymous sign-ins and the dictation request as every other cloud call.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dictation_flow/dictation.h"
#include "fixture.h"
#include "support/tls_server.h"

namespace tovren::test {
namespace {

namespace asio = boost::asio;

// The handshake fails on the client's side; nothing more to do here.
asio::awaitable<void> handshake_only(asio::ip::tcp::socket sock, asio::ssl::context& tls) {
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(sock), tls);
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
}

TEST_F(AccountRoutes, CallsWithoutAReplyNameAnUntrustedCertificate) {
  TlsTestServer server(make_test_certificate("DNS:localhost,IP:127.0.0.1"), handshake_only);
  state->config.lock()->server_url = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string cause = ": the server's certificate is not trusted";

  const LocalReply password =
      LocalRoutesTest::post("/local-api/auth/password", Json{{"email", "a@b.c"}, {"password", "x"}});
  EXPECT_EQ(password.status, 400);
  EXPECT_EQ(password.json()["error"], "Network error signing in" + cause);
  const LocalReply code = LocalRoutesTest::post("/local-api/auth/email-start", Json{{"email", "a@b.c"}});
  EXPECT_EQ(code.status, 400);
  EXPECT_EQ(code.json()["error"], "Network error requesting email verification code" + cause);

  sign_in();
  dictation_flow::DictationRequestInput in;
  in.config = config();
  in.wav.assign(3200, 0);
  in.context_hint = "general";
  in.test = true;
  dictation_flow::spawn_dictation_request(state, std::move(in));
  ASSERT_TRUE(eventually([&] { return runtime_state().status_banner.has_value(); }));
  EXPECT_EQ(runtime_state().status_banner->message, "Dictation error: Dictation request failed" + cause);
}

}  // namespace
}  // namespace tovren::test
