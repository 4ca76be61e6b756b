// Banner, pill and navigation routes over the real local server.
#include <variant>

#include "app_core/snapshot.h"
#include "fixture.h"

namespace tovren::test {
namespace {

using app_core::RuntimeState;

// Drives the banner, pill and navigation routes over HTTP and checks what each leaves in the
// runtime state, the config, the UI events and the commands posted for the windows. Tests put the
// state in place directly, call a route, then read back copies. Posted commands and events pile up
// until clear_posted() and drain_events() empty them, so a test that looks for the effect of one
// request has to empty them before it.
class BannerRoutes : public ControlRoutes {
 protected:
  // Gives a present or visible value to what the routes can clear, so that a cleared field shows
  // up as a change. Loops call it again for each case because the case before may have cleared
  // something.
  void seed_banner_state() {
    state->runtime_state.with([](RuntimeState& rs) {
      rs.done_notice = app_core::DoneNotice{"Weekly sync", "Transcript ready", std::string("tr_1")};
      rs.detected_call = app_core::DetectedCall{"zoom", "Zoom", "zoom", "Zoom call", "process", false};
      rs.status_banner = app_core::StatusBannerMsg{"Upload failed", true};
      rs.pill.visible = true;
    });
  }
  // Matches a PlaceBanner that is both invisible and exactly 296 by 54; a hidden banner of another
  // size does not count. It searches the whole posted list, so a match left from an earlier
  // request would satisfy it unless clear_posted() ran first.
  bool hidden_banner_posted() {
    for (const auto& c : posted())
      if (auto* b = std::get_if<app_core::PlaceBanner>(&c); b && !b->visible && b->width == 296 && b->height == 54) return true;
    return false;
  }
  // Counts instead of looking for one, so that a route posting the window twice fails a test that
  // expects exactly 1.
  int main_window_posts() {
    int n = 0;
    for (const auto& c : posted()) n += std::holds_alternative<app_core::ShowMainWindow>(c) ? 1 : 0;
    return n;
  }
};

// Every route of this family refuses a wrong token with a bare 403 and changes nothing.
TEST_F(BannerRoutes, WrongTokenIsRefusedBeforeAnyChange) {
  seed_banner_state();
  // Taken once, before all eight targets, and compared after the last. A change made by any of
  // them is caught, though the failure does not say which one made it.
  const RuntimeState before = runtime_state();
  for (const char* target : {"/local-api/banner/hide", "/local/banner/hide", "/local-api/banner/open-live",
                             "/local-api/meeting/banner-compact", "/local-api/meeting/dismiss-done",
                             "/local-api/dismiss-banner-msg", "/local-api/open-transcript",
                             "/local-api/pill/open-signin"}) {
    SCOPED_TRACE(target);
    // One body carries a usable value for each route that reads one, so a route that skipped the
    // token check would have something to act on. The last argument, false, sends the wrong token.
    const LocalReply r = post(target, Json{{"always", true}, {"compact", true}, {"transcriptId", "x"}}, false);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
  }
  const RuntimeState after = runtime_state();
  // The notice is compared by presence alone; the call, status banner and pill below are compared
  // by value.
  EXPECT_EQ(after.done_notice.has_value(), before.done_notice.has_value());
  EXPECT_EQ(after.detected_call, before.detected_call);
  EXPECT_EQ(after.status_banner, before.status_banner);
  EXPECT_EQ(after.pill, before.pill);
  EXPECT_FALSE(after.recording_banner_dismissed);
  EXPECT_TRUE(config().show_floating_recording_bar);
  EXPECT_TRUE(named(drain_events(), "navigate").empty());
  EXPECT_EQ(main_window_posts(), 0);
}

TEST_F(BannerRoutes, HideReadsItsOptionalBody) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;  // none: no body and no Content-Type
    std::string body;
    int status;
    bool hides;
    bool bar_stays_on;
  };
  // Just a JSON true under "always" turns the setting off: the text "true", false, a missing body
  // and an array still hide the banner but leave the setting on. A wrong content type or
  // unparsable JSON is refused before anything is hidden.
  const Case cases[] = {
      {"no body", std::nullopt, "", 200, true, true},
      {"always as text", "application/json", R"({"always":"true"})", 200, true, true},
      {"always false", "application/json", R"({"always":false})", 200, true, true},
      {"body not an object", "application/json", "[true]", 200, true, true},
      {"always true", "application/json", R"({"always":true})", 200, true, false},
      {"text content type", "text/plain", R"({"always":true})", 415, false, true},
      {"broken JSON", "application/json", "{", 400, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed_banner_state();
    // An earlier case leaves both flags true. Without this reset the two refused cases at the end,
    // which expect false, would fail on old values.
    state->runtime_state.with([](RuntimeState& rs) { rs.recording_banner_dismissed = rs.upload_banner_dismissed = false; });
    {
      // The inner block releases the config lock before the request, so the test does not hold it
      // while the route works on the same setting.
      auto cfg = state->config.lock();
      cfg->show_floating_recording_bar = true;
    }
    clear_posted();
    // raw_request adds no Content-Type of its own, so the case without one really arrives without
    // the header. Each header line must end in its own line break, since they are simply joined.
    const std::string headers = auth_header() + (c.content_type ? "Content-Type: " + *c.content_type + "\r\n" : "");
    const RawReply r = raw_request(port, "POST", "/local-api/banner/hide", headers, c.body);
    EXPECT_EQ(r.status, c.status);
    const RuntimeState rs = runtime_state();
    EXPECT_EQ(rs.recording_banner_dismissed, c.hides);
    EXPECT_EQ(rs.upload_banner_dismissed, c.hides);
    EXPECT_EQ(!rs.done_notice.has_value(), c.hides);
    EXPECT_EQ(!rs.detected_call.has_value(), c.hides);
    EXPECT_EQ(hidden_banner_posted(), c.hides);
    EXPECT_EQ(config().show_floating_recording_bar, c.bar_stays_on);
    if (c.status == 200) {
      // Parsing with exceptions off turns a malformed reply into a discarded value, which fails
      // this comparison instead of throwing out of the loop.
      EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"ok", true}}));
    }
  }
  // The setting turned off reached the file.
  EXPECT_FALSE(saved_config().show_floating_recording_bar);
}

// Hidden during a recording, the banner stays hidden through whatever else that recording publishes, and
// the next meeting shows it again. Both what the pages read and the window placed are checked.
TEST_F(BannerRoutes, HideDuringARecordingHoldsUntilTheNextMeeting) {
  // Reads the mode the way a page does, through the state route. A missing key throws from at()
  // and so fails the test.
  const auto banner_mode = [&] {
    LocalCall get;
    get.method = "GET";
    get.target = "/local-api/state";
    return call(get).json().at("bannerView").at("mode").get<std::string>();
  };
  // Whether the banner window was placed on screen since the last clear_posted().
  const auto banner_window_shown = [&] {
    for (const auto& c : posted())
      if (auto* b = std::get_if<app_core::PlaceBanner>(&c); b && b->visible) return true;
    return false;
  };
  ASSERT_EQ(post("/local-api/meeting/start", Json{{"title", "First"}}).status, 200);
  ASSERT_EQ(banner_mode(), "recording");
  EXPECT_TRUE(banner_window_shown());

  clear_posted();
  ASSERT_EQ(raw_request(port, "POST", "/local/banner/hide", auth_header()).status, 200);
  EXPECT_EQ(banner_mode(), "hidden");
  EXPECT_TRUE(hidden_banner_posted());
  EXPECT_FALSE(banner_window_shown());

  // Every change below publishes the state again while the same meeting records.
  const std::pair<const char*, std::optional<Json>> changes[] = {
      {"/local-api/meeting/pause", std::nullopt},
      {"/local-api/meeting/pause", std::nullopt},
      {"/local-api/meeting/banner-compact", Json{{"compact", true}}},
      {"/local-api/meeting/banner-compact", Json{{"compact", false}}},
      {"/local-api/meeting/start", Json{{"title", "Second while recording"}}},
      {"/local-api/meeting/dismiss-done", std::nullopt},
  };
  for (const auto& [target, body] : changes) {
    SCOPED_TRACE(target);
    // Emptied for each change, so a banner window placed on screen is blamed on the request named
    // in the trace.
    clear_posted();
    ASSERT_EQ(post(target, body).status, 200);
    EXPECT_EQ(banner_mode(), "hidden");
    EXPECT_FALSE(banner_window_shown());
  }
  // The start sent while recording answered 200 yet left the first meeting in place, so it does
  // not count as the next meeting that brings the banner back.
  ASSERT_EQ(runtime_state().active_meeting->meta.title, "First");

  // Hiding again between the meetings (the finished meeting's notice) does not carry over either.
  ASSERT_EQ(post("/local-api/meeting/stop", std::nullopt).status, 200);
  // This sets the dismissal anew after the first recording has ended, so the start below has to
  // clear it itself and cannot rely on the stop having done so.
  ASSERT_EQ(raw_request(port, "POST", "/local/banner/hide", auth_header()).status, 200);
  clear_posted();
  ASSERT_EQ(post("/local-api/meeting/start", Json{{"title", "Next"}}).status, 200);
  EXPECT_EQ(banner_mode(), "recording");
  EXPECT_TRUE(banner_window_shown());
  // Ends the second recording, so the fixture is not torn down with a meeting still active.
  ASSERT_EQ(post("/local-api/meeting/cancel", std::nullopt).status, 200);
}

TEST_F(BannerRoutes, CompactTakesOnlyABoolean) {
  const std::pair<Json, bool> cases[] = {
      {Json{{"compact", true}}, true}, {Json{{"compact", 1}}, false}, {Json{{"compact", "true"}}, false},
      {Json::object(), false},         {Json{{"compact", true}}, true}, {Json{{"compact", false}}, false}};
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(dump_compact(body));
    // Starts from the opposite of the expected value, so a route that ignored the body would fail.
    // For the number 1 the flag goes in as true and must come out false.
    state->runtime_state.with([&](RuntimeState& rs) { rs.banner_compact = !expected; });
    ASSERT_EQ(post("/local-api/meeting/banner-compact", body).status, 200);
    EXPECT_EQ(runtime_state().banner_compact, expected);
  }
  EXPECT_FALSE(named(drain_events(), "state").empty());
  // The JSON body is required here.
  LocalCall no_type;
  no_type.target = "/local-api/meeting/banner-compact";
  // The text is valid JSON, so the 415 comes from the content type and not from the content.
  no_type.raw = R"({"compact":true})";
  no_type.content_type = "text/plain";
  EXPECT_EQ(call(no_type).status, 415);
}

TEST_F(BannerRoutes, DismissDoneDropsTheNoticeAndTheUploadBanner) {
  seed_banner_state();
  const LocalReply r = post("/local-api/meeting/dismiss-done", std::nullopt);
  EXPECT_EQ(r.status, 200);
  const RuntimeState rs = runtime_state();
  EXPECT_FALSE(rs.done_notice);
  EXPECT_TRUE(rs.upload_banner_dismissed);
  // This is where the route differs from hide, which sets both dismissal flags.
  EXPECT_FALSE(rs.recording_banner_dismissed);
  EXPECT_TRUE(hidden_banner_posted());
  EXPECT_FALSE(named(drain_events(), "state").empty());
}

TEST_F(BannerRoutes, DismissMessageClearsTheStateWithoutAStateEvent) {
  seed_banner_state();
  // Drops events from the set-up, so the empty check below speaks for this request alone.
  drain_events();
  ASSERT_EQ(post("/local-api/dismiss-banner-msg", std::nullopt).status, 200);
  EXPECT_TRUE(named(drain_events(), "state").empty());
  LocalCall get;
  get.method = "GET";
  get.target = "/local-api/state";
  const LocalReply snap = call(get);
  ASSERT_EQ(snap.status, 200);
  // The key has to stay in the snapshot with a null value; at() would throw if it were left out.
  EXPECT_TRUE(snap.json().at("statusBanner").is_null());
}

// The routes that bring the main window forward post ShowMainWindow and then send "navigate".
TEST_F(BannerRoutes, NavigationRoutesShowTheMainWindowAndNavigate) {
  struct Case {
    const char* target;
    Json body;
    Json navigate;
    bool clears_notice;
    bool hides_pill;
  };
  // The transcript id goes through untrimmed, so " tr_9 " keeps its spaces. A missing id or the
  // number 7 becomes an empty string, and the route still navigates and drops the notice.
  const Case cases[] = {
      {"/local-api/banner/open-live", Json::object(), Json{{"page", "live_meeting"}}, false, false},
      {"/local/banner/open-live", Json::object(), Json{{"page", "live_meeting"}}, false, false},
      {"/local-api/open-transcript", Json{{"transcriptId", " tr_9 "}}, Json{{"page", "meeting"}, {"transcriptId", " tr_9 "}}, true, false},
      {"/local-api/open-transcript", Json::object(), Json{{"page", "meeting"}, {"transcriptId", ""}}, true, false},
      {"/local-api/open-transcript", Json{{"transcriptId", 7}}, Json{{"page", "meeting"}, {"transcriptId", ""}}, true, false},
      {"/local-api/pill/open-signin", Json::object(), Json{{"page", "meetings"}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + dump_compact(c.body));
    seed_banner_state();
    drain_events();
    clear_posted();
    const LocalReply r = post(c.target, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), Json({{"ok", true}}));
    const auto nav = named(drain_events(), "navigate");
    // An assertion that stops the test, because nav[0] is read below.
    ASSERT_EQ(nav.size(), 1u);
    EXPECT_EQ(Json::parse(nav[0].payload), c.navigate);
    // Comparing the text as well pins the exact bytes of the payload, which the parsed comparison
    // above would not notice changing.
    EXPECT_EQ(nav[0].payload, dump_compact(c.navigate));
    EXPECT_EQ(main_window_posts(), 1);
    const RuntimeState rs = runtime_state();
    EXPECT_EQ(!rs.done_notice.has_value(), c.clears_notice);
    EXPECT_EQ(!rs.pill.visible, c.hides_pill);
  }
}

}  // namespace
}  // namespace tovren::test
