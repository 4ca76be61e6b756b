// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/sign_in.h"
#include "cloud_test_util.h"

namespace tovren::api_client {
namespace {

using test::error_of;
using test::FakeCloud;
using test::Fault;
using test::run_task;

// Gives each test its own fake server holding transcript tr_1 and a configuration signed in to it.
// The configuration is filled in SetUp because it needs the running server's base URL. Members are
// destroyed in reverse order, so the client goes before the server it talks to.
class CloudCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Standup"}, {"text", "hello"}});
    cfg = test::signed_in_config(cloud);
  }
  FakeCloud cloud;
  HttpClients client = *build_http_clients();
  app_core::DesktopConfig cfg;
};

TEST_F(CloudCalls, EveryAuthorisedCallCarriesTheHeaderTable) {
  // Without an organisation, or with "Personal", the call asks the server to skip it. Any other id
  // is trimmed and sent, so " org_42 " arrives as "org_42".
  struct Case {
    std::optional<std::string> org;
    std::string header, value;
  } cases[] = {{std::nullopt, "X-Tovren-Skip-Org", "1"},
               {" org_42 ", "X-Tovren-Org-Id", "org_42"},
               {"Personal", "X-Tovren-Skip-Org", "1"}};
  for (const auto& c : cases) {
    cloud.clear_requests();
    cfg.active_org_id = c.org;
    run_task(cloud_get_transcript(client, cfg, "tr_1"));
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.header("Authorization"), "Bearer tok_test");
    EXPECT_EQ(r.header(c.header), c.value);
    // Adding the two booleans demands exactly one of the headers: both present would give 2,
    // neither 0.
    EXPECT_EQ(r.header("X-Tovren-Org-Id").has_value() + r.header("X-Tovren-Skip-Org").has_value(), 1);
    EXPECT_EQ(r.header("X-Tovren-Client"), "desktop");
    EXPECT_EQ(r.header("User-Agent"), "TovrenDesktop/1.3.1 (linux)");
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_TRUE(r.header("Accept-Encoding"));
  }
  // The anonymous probe carries the defaults only.
  cloud.clear_requests();
  // The doubled trailing slash must vanish from the base URL, or the target below would begin with
  // extra slashes.
  EXPECT_EQ(run_task(probe_email_code(client, cloud.base_url() + "//")), true);
  auto probe = cloud.requests().at(0);
  EXPECT_EQ(probe.target, "/api/auth/me");
  EXPECT_FALSE(probe.header("Authorization"));
  EXPECT_FALSE(probe.header("X-Tovren-Skip-Org"));
  EXPECT_EQ(probe.header("X-Tovren-Client"), "desktop");
}

TEST_F(CloudCalls, NothingIsSentWithoutAUsableCredentialOrId) {
  app_core::DesktopConfig out = cfg;
  // A missing token has its own message, telling the user to sign in, while the malformed values
  // below surface as the failing call's context.
  out.session_token.reset();
  EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(client, out, "tr_1")); }), "Sign in to Tovren Desktop first");
  // A control character would let the value inject a header of its own.
  app_core::DesktopConfig smuggle = cfg;
  smuggle.session_token = "tok_test\r\nX-Evil: 1";
  EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(client, smuggle, "tr_1")); }), "Failed loading meeting");
  app_core::DesktopConfig bad_org = cfg;
  bad_org.active_org_id = "org\n1";
  EXPECT_EQ(error_of([&] { run_task(cloud_delete_transcript(client, bad_org, "tr_1")); }), "Failed deleting meeting");
  // An empty id would address the collection, and dot segments could be resolved to another path.
  // The exact message is left open here; what counts is that an error is thrown.
  for (const char* id : {"", ".", ".."})
    EXPECT_NE(error_of([&] { run_task(cloud_get_transcript(client, cfg, id)); }), "") << id;
  // One check at the end covers the whole test: none of the refused calls above reached the
  // server.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudCalls, FailedRepliesBecomeTheUserMessage) {
  // Shows how the message is chosen. An error string in the JSON wins, either directly or nested
  // under message, with a line break turned into a space. HTML and empty bodies fall back to the
  // status, and plain text is cut after 180 characters, so 300 become 180 plus "...".
  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      {{.status = 404, .body = R"({"error":"Meeting\nwas deleted"})"}, "Meeting was deleted"},
      {{.status = 500, .body = R"({"error":{"message":"Database down"}})"}, "Database down"},
      {{.status = 502, .body = "<html><body>504 Gateway</body></html>", .content_type = "text/html"},
       "Cloud server error (HTTP 502)"},
      {{.status = 503, .body = "", .content_type = ""}, "Cloud server error (HTTP 503)"},
      {{.status = 500, .body = std::string(300, 'z'), .content_type = "text/plain"}, std::string(180, 'z') + "..."},
      {{.status = 200, .body = "not json", .content_type = "text/plain"}, "Unexpected server response format"},
      {{.drop = true, .times = 2}, "Failed loading meeting"},
      // A 2xx whose body is cut short is a lost reply, not a success.
      {{.status = 200, .body = R"({"transcript":{"id":"tr_1","title":"long enough"}})", .cut_body = true},
       "Failed loading meeting"},
  };
  for (const auto& c : cases) {
    cloud.inject("GET", "/api/transcripts/*", c.fault);
    EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(client, cfg, "tr_1")); }), c.want);
  }
  // A successful reply with a blank body is no format error, unlike the "not json" case above; the
  // caller receives {"ok":true} in its place.
  cloud.inject("GET", "/api/transcripts/*", {.status = 200, .body = " \n", .content_type = ""});
  EXPECT_EQ(run_task(cloud_get_transcript(client, cfg, "tr_1")), (Json{{"ok", true}}));
}

TEST_F(CloudCalls, TranscriptCallsOnTheWire) {
  // The call unwraps the "transcript" member, so the title is read directly. The two injected
  // replies show the edges: a null member comes back as null, and an object without that member
  // comes back whole.
  Json t = run_task(cloud_get_transcript(client, cfg, "tr_1"));
  EXPECT_EQ(t["title"], "Standup");
  cloud.inject("GET", "/api/transcripts/*", {.status = 200, .body = R"({"transcript":null})"});
  EXPECT_TRUE(run_task(cloud_get_transcript(client, cfg, "tr_1")).is_null());
  cloud.inject("GET", "/api/transcripts/*", {.status = 200, .body = R"({"id":"x"})"});
  EXPECT_EQ(run_task(cloud_get_transcript(client, cfg, "tr_1")), (Json{{"id", "x"}}));

  // Notes keep their outer spaces both on the wire and in the result, unlike the organisation id,
  // which is trimmed.
  Json saved = run_task(cloud_save_meeting_notes(client, cfg, "tr_1", "  my notes "));
  EXPECT_EQ(saved["meetingNotes"], "  my notes ");
  auto patch = cloud.requests_to("PATCH", "/api/transcripts/*").at(0);
  EXPECT_EQ(Json::parse(patch.body), (Json{{"meetingNotes", "  my notes "}}));
  EXPECT_EQ(patch.header("Content-Type"), "application/json");

  run_task(cloud_delete_transcript(client, cfg, "tr_1"));
  EXPECT_FALSE(cloud.transcript("tr_1"));
  // Deleting something the server does not have is reported as an error and not taken as already
  // done.
  cloud.inject("DELETE", "/api/transcripts/*", {.status = 404, .body = "<html>Not here</html>", .content_type = "text/html"});
  EXPECT_EQ(error_of([&] { run_task(cloud_delete_transcript(client, cfg, "tr_1")); }), "Cloud server error (HTTP 404)");

  // The mode is trimmed and lowercased before it is sent, so this becomes "ultimate".
  cfg.meeting_mode = " UlTiMaTe ";
  cfg.dictation_language = "auto";
  Json live = run_task(cloud_start_live_meeting(client, cfg, "Weekly sync", "Zoom"));
  // Starting a meeting returns the reply with its "transcript" wrapper still in place, unlike
  // loading one.
  EXPECT_TRUE(live["transcript"]["id"].is_string());
  auto start = cloud.requests_to("POST", "/api/meetings/live/start").at(0);
  EXPECT_EQ(Json::parse(start.body),
            (Json{{"title", "Weekly sync"}, {"sourcePlatform", "Zoom"}, {"language", "auto"}, {"mode", "ultimate"}}));
  // The configured "fast" goes out as "flagship". The recorded list still holds the first start,
  // so this request is at index 1.
  cfg.meeting_mode = "fast";
  run_task(cloud_start_live_meeting(client, cfg, "t", ""));
  EXPECT_EQ(Json::parse(cloud.requests_to("POST", "/api/meetings/live/start").at(1).body)["mode"], "flagship");
}

TEST_F(CloudCalls, TransportFailuresCarryEachCallsContext) {
  cloud.inject("GET", "/api/transcripts/*", {.drop = true, .times = 2});
  cloud.inject("PATCH", "/api/transcripts/*", {.drop = true, .times = 2});
  cloud.inject("DELETE", "/api/transcripts/*", {.drop = true, .times = 2});
  // An injected fault serves one request unless times says otherwise. A single drop therefore also
  // shows that this POST is not sent again: a second try would reach the working server and the
  // expected error would not come.
  cloud.inject("POST", "/api/meetings/live/start", {.drop = true});
  cloud.inject("GET", "/api/mobile/bootstrap", {.drop = true, .times = 2});
  EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(client, cfg, "tr_1")); }), "Failed loading meeting");
  EXPECT_EQ(error_of([&] { run_task(cloud_save_meeting_notes(client, cfg, "tr_1", "n")); }), "Failed saving meeting notes");
  EXPECT_EQ(error_of([&] { run_task(cloud_delete_transcript(client, cfg, "tr_1")); }), "Failed deleting meeting");
  EXPECT_EQ(error_of([&] { run_task(cloud_start_live_meeting(client, cfg, "t", "s")); }), "Failed starting live meeting");
  EXPECT_EQ(error_of([&] { run_task(cloud_fetch_bootstrap(client, cfg)); }), "Failed reaching Tovren Cloud");
  // The cause keeps the library's own description.
  cloud.inject("GET", "/api/transcripts/*", {.drop = true, .times = 2});
  try {
    run_task(cloud_get_transcript(client, cfg, "tr_1"));
    FAIL();
  } catch (const Error& e) {
    // The message checked above is just the outer context; the chain must still carry the
    // underlying cause for diagnosis.
    EXPECT_NE(error_chain(e).find("caused by: "), std::string::npos);
  }
  // Nothing listens on a closed port.
  app_core::DesktopConfig nowhere = cfg;
  nowhere.server_url = "http://127.0.0.1:1";
  EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(client, nowhere, "tr_1")); }), "Failed loading meeting");
}

TEST_F(CloudCalls, IdsQueriesAndDotSegmentsGoAsWritten) {
  cloud.add_transcript(Json{{"id", "a b/c"}, {"title", "odd"}});
  EXPECT_EQ(run_task(cloud_get_transcript(client, cfg, "a b/c"))["title"], "odd");
  // The slash inside the id is escaped to %2F, so the id stays one path segment and cannot select
  // another route.
  EXPECT_EQ(cloud.requests().back().target, "/api/transcripts/a%20b%2Fc");
  CloudRequest req;
  // The search text is escaped as well: its & and = become %26 and %3D, otherwise "z=1" would turn
  // into a parameter of its own.
  req.url = cloud_url(cfg, endpoints::transcripts(std::string("x y&z=1"), true));
  authorize_request(req, cfg);
  run_task(client.send(req));
  EXPECT_EQ(cloud.requests().back().target, "/api/transcripts?limit=100&q=x%20y%26z%3D1&starred=1");
  CloudRequest dots;
  // Dot segments in a ready-made URL must reach the server unresolved; a client that normalised
  // them would ask for /api/b/c.
  dots.url = cloud.base_url() + "/api/a/../b/./c";
  run_task(client.send(dots));
  EXPECT_EQ(cloud.requests().back().target, "/api/a/../b/./c");
}

TEST_F(CloudCalls, RedirectAcrossOriginsDropsTheCredential) {
  FakeCloud other;
  other.add_transcript(Json{{"id", "tr_1"}, {"title", "Elsewhere"}});
  // With an organisation set, the first request carries both private headers, so their absence at
  // the other origin shows that they were removed on the way.
  cfg.active_org_id = "org_9";
  cloud.inject("GET", "/api/transcripts/*",
               {.status = 307, .body = "", .headers = {{"Location", other.base_url() + "/api/transcripts/tr_1"}}});
  // Without the bearer the other origin refuses: the credential never left for it.
  EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(client, cfg, "tr_1")); }), "Unauthorized");
  auto hop = other.requests().at(0);
  EXPECT_FALSE(hop.header("Authorization"));
  EXPECT_FALSE(hop.header("X-Tovren-Org-Id"));
  // The removal is selective: a default header that holds no credential still follows the
  // redirect.
  EXPECT_EQ(hop.header("X-Tovren-Client"), "desktop");
  // Within one origin the headers stay.
  cloud.inject("GET", "/api/transcripts/moved", {.status = 308, .body = "", .headers = {{"Location", "/api/transcripts/tr_1"}}});
  EXPECT_EQ(run_task(cloud_get_transcript(client, cfg, "moved"))["title"], "Standup");
  EXPECT_EQ(cloud.requests().back().header("Authorization"), "Bearer tok_test");
  EXPECT_EQ(cloud.requests().back().header("X-Tovren-Org-Id"), "org_9");
  // A loop ends after ten hops.
  cloud.clear_requests();
  // The negative count keeps the fault in place for as long as the client follows it.
  cloud.inject("GET", "/api/transcripts/loop",
               {.status = 302, .body = "", .headers = {{"Location", "/api/transcripts/loop"}}, .times = -1});
  EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(client, cfg, "loop")); }), "Failed loading meeting");
  // The original request plus ten followed redirects make eleven; the next redirect is refused.
  EXPECT_EQ(cloud.requests().size(), 11u);
}

TEST_F(CloudCalls, TimeOutOverrideReplacesTheTotal) {
  HttpClientSettings s = default_http_settings();
  s.total_timeout = std::chrono::milliseconds(300);
  HttpClients quick(s);
  // The 800 ms delay is longer than this client's 300 ms limit but well within the 5 s that the
  // last request sets for itself. Staying under 750 ms shows that the client gave up on its own
  // and did not wait for the reply.
  cloud.inject("GET", "/api/transcripts/*", {.delay = std::chrono::milliseconds(800), .delay_only = true, .times = 2});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { run_task(cloud_get_transcript(quick, cfg, "tr_1")); }), "Failed loading meeting");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(750));
  CloudRequest req;
  req.url = cloud_url(cfg, endpoints::transcript("tr_1"));
  req.timeout = std::chrono::seconds(5);
  authorize_request(req, cfg);
  EXPECT_EQ(run_task(quick.send(req)).status, 200);
}

// A reply is held from the moment its request is recorded: the release a test gives once it has seen the
// request lets the reply go, however late the server's own turn to hold it comes (the delay stands for
// its thread being put off on a loaded machine).
TEST_F(CloudCalls, TheFakeLetsGoAHeldReplyReleasedOnceItsRequestWasSeen) {
  cloud.inject("GET", "/api/transcripts/*", {.delay = std::chrono::milliseconds(300), .hold = true});
  // The call blocks until its reply arrives, so it runs on another thread while this one watches
  // the server and releases the reply.
  auto reply = std::async(std::launch::async, [&] { return run_task(cloud_get_transcript(client, cfg, "tr_1")); });
  ASSERT_TRUE(test::eventually([&] { return !cloud.requests_to("GET", "/api/transcripts/*").empty(); }));
  cloud.release_held();
  const bool answered = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  cloud.release_held();  // lets a reply that stayed held go, so the call ends either way
  // This assertion has to follow the second release. A future from std::async waits in its
  // destructor, so leaving the test with the reply still held would hang.
  ASSERT_TRUE(answered) << "the reply stayed held after its release";
  EXPECT_EQ(reply.get().value("title", ""), "Standup");
}

// Emits a terminal cancellation once the delay has passed. The signal is taken by reference and
// must outlive the coroutine. It has to run on the same io_context as the cancelled call, because
// a cancellation signal is not meant to be emitted from another thread at the same time.
boost::asio::awaitable<void> cancel_after(boost::asio::cancellation_signal& sig, std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
  sig.emit(boost::asio::cancellation_type::terminal);
}

TEST_F(CloudCalls, CancellingRemovesTheTransferInFlight) {
  cloud.inject("GET", "/api/transcripts/*", {.delay = std::chrono::seconds(3), .delay_only = true});
  boost::asio::io_context io;
  boost::asio::cancellation_signal sig;
  // Binding the slot to the completion token ties the signal to this one call, and use_future
  // carries its outcome out of the event loop.
  auto fut = boost::asio::co_spawn(io, cloud_get_transcript(client, cfg, "tr_1"),
                                   boost::asio::bind_cancellation_slot(sig.slot(), boost::asio::use_future));
  boost::asio::co_spawn(io, cancel_after(sig, std::chrono::milliseconds(150)), boost::asio::detached);
  auto t0 = std::chrono::steady_clock::now();
  // Returns once both coroutines are finished, so the future is ready below. Ending within 2 s,
  // against a reply delayed by 3 s, proves that the transfer was dropped and not waited for.
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  try {
    fut.get();
    FAIL();
  } catch (const boost::system::system_error& e) {
    // Cancellation arrives as the plain system error, not wrapped in "Failed loading meeting", so
    // callers can tell it from a failed call.
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  // The client goes on serving.
  EXPECT_EQ(run_task(cloud_get_transcript(client, cfg, "tr_1"))["title"], "Standup");
}

TEST_F(CloudCalls, SignInRepliesAndBootstrap) {
  // Signing in needs no credential, so the request is sent without authorize_request.
  CloudRequest login = json_request("POST", cloud_url(cfg, endpoints::kLogin),
                                   Json{{"email", "test@example.com"}, {"password", "secret"}});
  auto session = parse_auth_reply(run_task(client.send(login)));
  EXPECT_EQ(session.session_token, "tok_test");
  EXPECT_EQ(session.user_email, "test@example.com");
  CloudRequest wrong = json_request("POST", cloud_url(cfg, endpoints::kLogin),
                                   Json{{"email", "test@example.com"}, {"password", "nope"}});
  EXPECT_EQ(error_of([&] { parse_auth_reply(run_task(client.send(wrong))); }), "Invalid email or password");

  auto w = run_task(cloud_fetch_bootstrap(client, cfg));
  EXPECT_EQ(w.user["email"], "test@example.com");
  EXPECT_EQ(w.transcripts.size(), 1u);
  EXPECT_EQ(w.active_org_id, "org_1");
  cloud.set_email_code_available(false);
  // The probe has three outcomes. An answer that the feature is unavailable gives false, a server
  // error still gives true, and no answer at all gives nullopt, so an unreachable server is not
  // mistaken for a refusal.
  EXPECT_EQ(run_task(probe_email_code(client, cloud.base_url())), false);
  cloud.inject("GET", "/api/auth/me", {.status = 500, .body = ""});
  EXPECT_EQ(run_task(probe_email_code(client, cloud.base_url())), true);
  cloud.inject("GET", "/api/auth/me", {.drop = true, .times = 2});
  EXPECT_EQ(run_task(probe_email_code(client, cloud.base_url())), std::nullopt);
}

}  // namespace
}  // namespace tovren::api_client
