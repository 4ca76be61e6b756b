#pragma once
// The account routes end to end: the shared state on the fake platform, the real local server on loopback,
// the real cloud client against the in-process fake cloud, and a real HTTP client for the pages' side.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

struct LocalReply {
  int status = 0;
  std::string body;
  std::string content_type;
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct LocalCall {
  std::string method = "POST";
  std::string target;
  std::optional<Json> body;       // sent as application/json
  std::optional<std::string> raw;  // sent as is, with `content_type`
  std::string content_type = "application/json";
  bool token = true;               // the run's token in the header; false sends a wrong one
};

class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = Runtime::create(2, 2);
    fake = platform::make_fake_platform();
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    state->config.lock()->server_url = cloud.base_url();
    port = program::start_local_server(state);
    pages = api_client::build_http_clients();
    app_core::set_window_command_proxy([this](app_core::WindowCommand c) {
      std::lock_guard g(commands_mutex);
      commands.push_back(std::move(c));
    });
  }
  void TearDown() override {
    app_core::set_window_command_proxy({});
    state->ui_events->close();
    runtime->shutdown();
  }

  LocalReply call(const LocalCall& c) {
    api_client::CloudRequest req;
    req.method = c.method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + c.target;
    req.set_header("x-tovren-desktop-token", c.token ? state->ui_token : std::string(64, '0'));
    if (c.body || c.raw) {
      req.body = c.raw ? *c.raw : dump_compact(*c.body);
      req.set_header("Content-Type", c.content_type);
    }
    api_client::HttpReply reply = run(pages->send(std::move(req)));
    return LocalReply{reply.status, reply.body, reply.header("Content-Type").value_or("")};
  }
  LocalReply post(const std::string& target, std::optional<Json> body = std::nullopt, bool token = true) {
    LocalCall c;
    c.target = target;
    c.body = std::move(body);
    c.token = token;
    return call(c);
  }
  LocalReply get(const std::string& target) {
    LocalCall c;
    c.method = "GET";
    c.target = target;
    return call(c);
  }

  void sign_in() { state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken); }
  app_core::DesktopConfig config() { return state->config.copy(); }
  app_core::DesktopConfig saved_config() { return app_core::load_config(dir.path(), *fake->credentials); }
  std::vector<app_core::WindowCommand> posted() {
    std::lock_guard g(commands_mutex);
    return commands;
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
  std::shared_ptr<api_client::HttpClients> pages;
  std::mutex commands_mutex;
  std::vector<app_core::WindowCommand> commands;
};

inline Json body_of(const RecordedRequest& r) { return Json::parse(r.body, nullptr, false); }

}  // namespace tovren::test
