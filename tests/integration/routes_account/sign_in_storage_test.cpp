// Storing a completed sign-in: off the threads that serve routes, and never silently lost.
#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "api_client/workspace.h"
#include "base/atomic_file.h"
#include "fixture.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string nonce_of(const LocalReply& start) {
  const std::string url = start.json()["url"];
  return url.substr(url.find("nonce=") + 6);
}

TEST_F(AccountRoutes, ASignInWhoseCredentialCannotBeStoredSaysItHoldsForThisRunOnly) {
  fake->credentials->fail_protect = true;
  const std::string nonce = nonce_of(post("/local-api/auth/browser-start"));
  EXPECT_NE(get("/auth/callback?nonce=" + nonce + "&token=tok_test").body.find("CONNECTED"), std::string::npos);
  EXPECT_EQ(config().session_token, "tok_test");  // kept in memory for this run
  EXPECT_TRUE(Json::parse(read_file(dir / "config.json"))["sessionToken"].is_null());
  const auto banner = state->runtime_state.lock()->status_banner;
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->message, api_client::sign_in_not_stored_text("Credential protection is unavailable"));
  EXPECT_TRUE(banner->is_error);

  // Once it can be stored again, a sign-in says only that it is connected.
  fake->credentials->fail_protect = false;
  // A token the cloud knows: one it refused would end the sign-in.
  cloud.add_user({"tok_next", kUserB, ""});
  const std::string again = nonce_of(post("/local-api/auth/browser-start"));
  get("/auth/callback?nonce=" + again + "&token=tok_next");
  EXPECT_EQ(state->runtime_state.lock()->status_banner->message, "Connected to Tovren");
  EXPECT_EQ(saved_config().session_token, "tok_next");
}

TEST_F(AccountRoutes, TheStateAnswersWhileSignInsWaitForTheDisk) {
  set_fsync_delay_for_tests(1000ms);
  // Two completions at once, as two route threads run them: neither may hold a thread that serves routes.
  for (const char* token : {"tok_a", "tok_b"}) {
    boost::asio::post(runtime->executor(), [this, token] {
      api_client::SignInSession s;
      s.session_token = token;
      api_client::complete_sign_in(state, std::move(s));
    });
  }
  std::vector<long> took_ms;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    EXPECT_EQ(get("/local-api/state").status, 200);
    took_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    std::this_thread::sleep_for(20ms);
  }
  set_fsync_delay_for_tests(0ms);
  // A request that waited for the disk shows as a second; a loaded machine may hold one up a little.
  std::sort(took_ms.begin(), took_ms.end());
  EXPECT_LT(took_ms[took_ms.size() * 9 / 10], 50);
  EXPECT_LT(took_ms.back(), 250);
  ASSERT_TRUE(eventually([&] { return saved_config().session_token == config().session_token; }, 10s));
}

}  // namespace
}  // namespace tovren::test
