#pragma once
// The control routes end to end: the shared state on the fake platform, the real local server on
// loopback, the real cloud client against the in-process fake cloud, and a real HTTP client for the
// pages' side. Window commands and UI events are recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

struct LocalReply {
  int status = 0;
  std::string body;
  std::string content_type;
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct LocalCall {
  std::string method = "POST";
  std::string target;
  std::optional<Json> body;        // sent as application/json
  std::optional<std::string> raw;  // sent as is, with `content_type` (none when empty)
  std::string content_type = "application/json";
  bool token = true;  // the run's token in the header; false sends a wrong one
  bool header_token = true;  // false: no token header at all
};

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection with exactly these header lines, the reply body taken byte for byte
// (the pages' client decodes text and adds headers of its own).
inline RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::string& extra_headers = "", const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  RawReply r;
  const std::size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  r.status = std::stoi(r.head.substr(9, 3));
  return r;
}
inline RawReply raw_get(std::uint16_t port, const std::string& target, const std::string& extra_headers = "") {
  return raw_request(port, "GET", target, extra_headers);
}

class ControlRoutes : public ::testing::Test {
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
    events = state->ui_events->subscribe();
  }
  void TearDown() override {
    app_core::set_window_command_proxy({});
    events.reset();
    state->ui_events->close();
    runtime->shutdown();
  }

  LocalReply call(const LocalCall& c) {
    api_client::CloudRequest req;
    req.method = c.method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + c.target;
    if (c.header_token) req.set_header("x-tovren-desktop-token", c.token ? state->ui_token : std::string(64, '0'));
    if (c.body || c.raw) {
      req.body = c.raw ? *c.raw : dump_compact(*c.body);
      if (!c.content_type.empty()) req.set_header("Content-Type", c.content_type);
    }
    api_client::HttpReply reply = run(pages->send(std::move(req)));
    return LocalReply{reply.status, reply.body, reply.header("Content-Type").value_or("")};
  }
  LocalReply post(const std::string& target, std::optional<Json> body = Json::object(), bool token = true) {
    LocalCall c;
    c.target = target;
    c.body = std::move(body);
    c.token = token;
    return call(c);
  }

  std::string auth_header() { return "x-tovren-desktop-token: " + state->ui_token + "\r\n"; }
  void sign_in() { state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken); }
  app_core::DesktopConfig config() { return state->config.copy(); }
  app_core::DesktopConfig saved_config() { return app_core::load_config(dir.path(), *fake->credentials); }
  app_core::RuntimeState runtime_state() { return state->runtime_state.copy(); }

  std::vector<app_core::WindowCommand> posted() {
    std::lock_guard g(commands_mutex);
    return commands;
  }
  void clear_posted() {
    std::lock_guard g(commands_mutex);
    commands.clear();
  }
  // Every UI event sent since the last call, in order.
  std::vector<UiEvent> drain_events() {
    std::vector<UiEvent> out;
    UiEvent e;
    while (events->try_recv(e) == EventBus::Receiver::Status::Event) out.push_back(e);
    return out;
  }
  static std::vector<UiEvent> named(const std::vector<UiEvent>& all, std::string_view name) {
    std::vector<UiEvent> out;
    for (const auto& e : all)
      if (e.name == name) out.push_back(e);
    return out;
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
  std::unique_ptr<EventBus::Receiver> events;
};

inline Json body_of(const RecordedRequest& r) { return Json::parse(r.body, nullptr, false); }

}  // namespace tovren::test
