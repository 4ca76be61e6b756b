/*
 * Turns get and post into a LocalCall, from which call builds the URL, token header and body; send
 * then runs the request to its end and copies the reply into a LocalReply. SetUp has to come
 * first, since it fills the port and the client they use. Window commands arrive through a proxy
 * in a list guarded by commands_mutex.
 */
#include "support/route_fixture.h"

#include "program/local_router.h"
#include "ui/local_server.h"

namespace tovren::test {

std::optional<std::string> LocalReply::header(std::string_view name) const {
  api_client::HttpReply r;
  r.headers = headers;
  return r.header(name);
}

void LocalRoutesTest::SetUp() {
  CloudAppTest::SetUp();
  port = program::start_local_server(state);
  pages = api_client::build_http_clients();
  app_core::set_window_command_proxy([this](app_core::WindowCommand c) {
    std::lock_guard g(commands_mutex);
    commands.push_back(std::move(c));
  });
}

void LocalRoutesTest::TearDown() {
  // The proxy captured this fixture's pointer, so it is replaced before the fixture is torn down.
  app_core::set_window_command_proxy({});
  CloudAppTest::TearDown();
}

std::string LocalRoutesTest::local_url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

LocalReply LocalRoutesTest::send(api_client::CloudRequest request) {
  api_client::HttpReply reply = run(pages->send(std::move(request)));
  return LocalReply{reply.status, reply.body, reply.header("Content-Type").value_or(""), reply.headers};
}

LocalReply LocalRoutesTest::call(const LocalCall& c) {
  api_client::CloudRequest req;
  req.method = c.method;
  req.url = local_url(c.target);
  // A false header_token wins over token: no header goes out, not even the wrong one of 64 zeros.
  if (c.header_token) req.set_header("x-tovren-desktop-token", c.token ? state->ui_token : std::string(64, '0'));
  if (c.body || c.raw) {
    // When both are set, raw is sent and body ignored; an empty raw still gets the Content-Type.
    req.body = c.raw ? *c.raw : dump_compact(*c.body);
    if (!c.content_type.empty()) req.set_header("Content-Type", c.content_type);
  }
  return send(std::move(req));
}

LocalReply LocalRoutesTest::post(const std::string& target, std::optional<Json> body, bool token) {
  LocalCall c;
  c.target = target;
  c.body = std::move(body);
  c.token = token;
  return call(c);
}

LocalReply LocalRoutesTest::get(const std::string& target) {
  LocalCall c;
  c.method = "GET";
  c.target = target;
  return call(c);
}

std::vector<app_core::WindowCommand> LocalRoutesTest::posted() {
  std::lock_guard g(commands_mutex);
  return commands;
}

void LocalRoutesTest::clear_posted() {
  std::lock_guard g(commands_mutex);
  commands.clear();
}

}  // namespace tovren::test
