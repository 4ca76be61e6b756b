#pragma once
// The transcript routes end to end: the shared state on the fake platform, the real local server on
// loopback, the real cloud client against the in-process fake cloud, and a real HTTP client in the place
// of the main page.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api_client/http_client.h"
#include "app_core/app_state.h"
#include "app_core/config.h"
#include "app_core/window_command.h"
#include "platform/fake/fake_platform.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "ui/local_server.h"

namespace tovren::test {

// A loopback port nothing listens on: calls to it fail without a reply.
inline constexpr std::string_view kDeadServer = "http://127.0.0.1:1";

struct Answer {
  int status = 0;
  std::string body;
  std::vector<api_client::HttpHeader> headers;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::optional<std::string> header(std::string_view name) const {
    api_client::HttpReply r;
    r.headers = headers;
    return r.header(name);
  }
};

enum class TokenIn { Header, Query, Wrong, None };

struct Call {
  std::string method = "GET";
  std::string target;
  std::optional<Json> body;  // sent as application/json
  TokenIn token = TokenIn::Header;
  std::map<std::string, std::string> headers;
};

class TranscriptRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = Runtime::create(2, 2);
    fake = platform::make_fake_platform();
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    state->config.lock()->server_url = cloud.base_url();
    port = program::start_local_server(state);
    page = api_client::build_http_clients();
    app_core::set_window_command_proxy([](app_core::WindowCommand) {});
  }
  void TearDown() override {
    app_core::set_window_command_proxy({});
    state->ui_events->close();
    runtime->shutdown();
  }

  Answer call(const Call& c) {
    api_client::CloudRequest req;
    req.method = c.method;
    std::string target = c.target;
    if (c.token == TokenIn::Query) target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + state->ui_token;
    req.url = "http://127.0.0.1:" + std::to_string(port) + target;
    if (c.token == TokenIn::Header) req.set_header("x-tovren-desktop-token", state->ui_token);
    if (c.token == TokenIn::Wrong) req.set_header("x-tovren-desktop-token", std::string(64, '0'));
    if (c.body) {
      req.body = dump_compact(*c.body);
      req.set_header("Content-Type", "application/json");
    }
    for (const auto& [k, v] : c.headers) req.set_header(k, v);
    api_client::HttpReply reply = run(page->send(std::move(req)));
    return Answer{reply.status, reply.body, reply.headers};
  }
  Answer get(const std::string& target, TokenIn token = TokenIn::Header) {
    return call(Call{"GET", target, std::nullopt, token, {}});
  }
  Answer post(const std::string& target, Json body = Json::object()) {
    return call(Call{"POST", target, std::move(body), TokenIn::Header, {}});
  }
  Answer patch(const std::string& target, Json body) {
    return call(Call{"PATCH", target, std::move(body), TokenIn::Header, {}});
  }

  void sign_in() { state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken); }

  // A recording meeting as the lifecycle leaves it: the active meeting and its live transcript document.
  void record_meeting(const std::string& session_id, std::optional<std::string> remote_id) {
    state->runtime_state.with([&](app_core::RuntimeState& rs) {
      app_core::ActiveMeeting m;
      m.meta.session_id = session_id;
      m.meta.title = "Standup";
      m.meta.remote_transcript_id = remote_id;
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

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return run_task(std::move(task));
  }

  FakeCloud cloud;
  TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::FakePlatform> fake;
  app_core::AppStatePtr state;
  std::uint16_t port = 0;
  std::shared_ptr<api_client::HttpClients> page;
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

inline Json body_of(const RecordedRequest& r) { return Json::parse(r.body, nullptr, false); }

}  // namespace tovren::test
