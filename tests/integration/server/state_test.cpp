/*
 * Starts the local HTTP server on a temporary folder and a fake platform, then checks its replies
 * through the port it returned. The fixture builds the runtime, then the state, then the server,
 * and takes the token from the state; teardown closes the event streams before it ends the
 * runtime. Tests also read the state object directly, to work out what a reply or a pushed event
 * must contain. The route table test starts no server and inspects the router itself.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app_core/snapshot.h"
#include "client.h"
#include "platform/fake/fake_platform.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"
#include "ui/local_server.h"
#include "ui/router_table.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;

class StateRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = Runtime::create(2, 2);
    state = program::app_state_new(dir.path(), runtime, platform::make_fake_platform()->platform);
    port = program::start_local_server(state);
    tok = state->ui_token;
  }
  void TearDown() override {
    // Let open streams end before the runtime stops, so no suspended stream outlives the test.
    state->ui_events->close();
    // The wait is bounded at 200 x 10 ms = 2 s, so a stream that stays open delays teardown but
    // cannot hang it.
    for (int i = 0; i < 200 && state->ui_events->subscriber_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    end_runtime(runtime);
  }

  // Declared first, so destroyed last: the folder outlasts the fixture's own references to the
  // state and runtime.
  TempDir dir;
  std::shared_ptr<Runtime> runtime;
  app_core::AppStatePtr state;
  std::uint16_t port = 0;
  std::string tok;
};

TEST_F(StateRoutesTest, ServesTheSnapshotToTheHeaderTokenOnlyAndStoresThePort) {
  EXPECT_EQ(state->server_port.copy(), port);
  const Reply ok = http(port, "GET", "/local-api/state", {{"x-tovren-desktop-token", tok}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.at("content-type"), "application/json");
  // The expected body is built after the reply, so this holds only while nothing changes the state
  // in between.
  EXPECT_EQ(ok.body, dump_compact(app_core::build_state_snapshot(*state)));
  // The query token is refused here but accepted below for the event stream and the pages, since a
  // browser cannot add a custom header to an EventSource or a page load.
  EXPECT_EQ(http(port, "GET", "/local-api/state?token=" + tok).status, 403);
  Conn events(port);
  events.send(request_text("GET", "/local-api/events?token=" + tok));
  EXPECT_EQ(events.read_reply(true).status, 200);
  for (const char* page : {"/app", "/banner", "/pill"}) {
    const Reply r = http(port, "GET", std::string(page) + "?token=" + tok);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_NE(r.body.find("/local-api/state"), std::string::npos) << page;
  }
}

TEST_F(StateRoutesTest, PublishStateReachesEveryOpenStream) {
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<Conn>(port);
    c->send(request_text("GET", "/local-api/events?token=" + tok));
    ASSERT_EQ(c->read_reply(true).status, 200);
    streams.push_back(std::move(c));
  }
  // A 200 reply may arrive before its stream counts as a subscriber, and publishing that early
  // could miss it.
  for (int i = 0; i < 200 && state->ui_events->subscriber_count() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state->ui_events->subscriber_count(), 3u);
  app_core::publish_state(*state);
  const std::string frame = "event: state\ndata: " + dump_compact(app_core::build_state_snapshot(*state)) + "\n\n";
  // Position 0 means the frame is the first thing read after the reply; a frame that never comes
  // gives npos and fails too.
  for (auto& c : streams) EXPECT_EQ(c->read_until(frame, 3s).find(frame), 0u);
}

TEST(LocalRouter, ServesExactlyTheRouteTableInItsOrder) {
  TempDir dir;
  auto runtime = Runtime::create(2, 2);
  auto state = program::app_state_new(dir.path(), runtime, platform::make_fake_platform()->platform);
  const ui::Router router = program::build_local_router(state);
  std::vector<ui::Endpoint> served;
  for (const auto& r : router.routes()) served.push_back({r.method, r.pattern});
  const auto table = ui::local_route_endpoints();
  // Must stop the test on a mismatch, because the loop indexes both lists up to the table's size.
  ASSERT_EQ(served.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(served[i], table[i]) << "at " << i << ": " << served[i].method << " " << served[i].path << " but the table has "
                                   << table[i].method << " " << table[i].path;
  for (const char* path : {"/app", "/banner", "/pill", "/local-api/state", "/local-api/events"})
    EXPECT_EQ(router.match("GET", path).status, 200) << path;
  end_runtime(runtime);
}

}  // namespace
}  // namespace tovren::test
