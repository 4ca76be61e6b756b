#pragma once
// The transcript routes end to end, on the shared route fixture: calls carry the token in the header, in
// the query (as the page's media elements do) or not at all.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/route_fixture.h"

namespace tovren::test {

enum class TokenIn { Header, Query, Wrong, None };

struct Call {
  std::string method = "GET";
  std::string target;
  std::optional<Json> body;  // sent as application/json
  TokenIn token = TokenIn::Header;
  std::map<std::string, std::string> headers;
};

class TranscriptRoutes : public LocalRoutesTest {
 protected:
  LocalReply call(const Call& c) {
    api_client::CloudRequest req;
    req.method = c.method;
    std::string target = c.target;
    if (c.token == TokenIn::Query) target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + state->ui_token;
    req.url = local_url(target);
    if (c.token == TokenIn::Header) req.set_header("x-tovren-desktop-token", state->ui_token);
    if (c.token == TokenIn::Wrong) req.set_header("x-tovren-desktop-token", std::string(64, '0'));
    if (c.body) {
      req.body = dump_compact(*c.body);
      req.set_header("Content-Type", "application/json");
    }
    for (const auto& [k, v] : c.headers) req.set_header(k, v);
    return send(std::move(req));
  }
  LocalReply get(const std::string& target, TokenIn token = TokenIn::Header) {
    return call(Call{"GET", target, std::nullopt, token, {}});
  }
  LocalReply post(const std::string& target, Json body = Json::object()) {
    return call(Call{"POST", target, std::move(body), TokenIn::Header, {}});
  }
  LocalReply patch(const std::string& target, Json body) {
    return call(Call{"PATCH", target, std::move(body), TokenIn::Header, {}});
  }

  // A recording meeting as the lifecycle leaves it: the active meeting and its live transcript document.
  void record_meeting(const std::string& session_id, std::optional<std::string> remote_id) {
    state->runtime_state.with([&](app_core::RuntimeState& rs) {
      app_core::ActiveMeeting m;
      m.meta.session_id = session_id;
      m.meta.title = "Standup";
      m.meta.remote_transcript_id = remote_id;
      // As a signed-in recording starts: its cloud meeting on its way until one exists.
      m.live_start_pending = !remote_id;
      rs.active_meeting = m;
      rs.live_transcript = Json{{"id", remote_id.value_or(session_id)},
                                {"title", "Standup"},
                                {"isLive", true},
                                {"meetingNotes", ""},
                                {"segments", Json::array()},
                                {"speakerNames", {{"A", "You"}}},
                                {"text", ""}};
    });
  }
  Json live() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.live_transcript.value_or(Json()); });
  }
  app_core::ActiveMeeting active() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.active_meeting.value(); });
  }
  void set_cached(std::vector<Json> list) {
    state->runtime_state.with([&](app_core::RuntimeState& rs) { rs.workspace.transcripts = std::move(list); });
  }
  std::vector<Json> cached() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.workspace.transcripts; });
  }
};

// A canned cloud reply for FakeCloud::inject.
inline Fault canned(int status, std::string body, std::string content_type = "application/json") {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}
inline Fault cut_short(Fault f) {
  f.cut_body = true;
  return f;
}
inline Fault with_header(Fault f, std::string name, std::string value) {
  f.headers.emplace_back(std::move(name), std::move(value));
  return f;
}

}  // namespace tovren::test
