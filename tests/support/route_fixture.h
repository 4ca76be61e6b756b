#pragma once
// The local routes end to end: the shared state on the fake platform, the real local server on loopback,
// the real cloud client against the in-process fake cloud, and a real HTTP client in the place of the
// pages. Window commands are recorded.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_client/http_client.h"
#include "app_core/window_command.h"
#include "support/app_fixture.h"
#include "support/wait.h"
#include "ui/local_server.h"

namespace tovren::test {

struct LocalReply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::vector<api_client::HttpHeader> headers;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::optional<std::string> header(std::string_view name) const;
};

struct LocalCall {
  std::string method = "POST";
  std::string target;
  std::optional<Json> body;        // sent as application/json
  std::optional<std::string> raw;  // sent as is, with `content_type` (none when empty)
  std::string content_type = "application/json";
  bool token = true;         // the run's token in the header; false sends a wrong one
  bool header_token = true;  // false: no token header at all
};

class LocalRoutesTest : public CloudAppTest {
 protected:
  // Starts the local server and the pages' client, and records window commands.
  void SetUp() override;
  void TearDown() override;

  std::string local_url(const std::string& target) const;
  // One request as the pages' client sends it, the reply as it arrives.
  LocalReply send(api_client::CloudRequest request);
  LocalReply call(const LocalCall& c);
  LocalReply post(const std::string& target, std::optional<Json> body, bool token = true);
  LocalReply get(const std::string& target);

  std::vector<app_core::WindowCommand> posted();
  void clear_posted();

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return run_task(std::move(task));
  }

  std::uint16_t port = 0;
  std::shared_ptr<api_client::HttpClients> pages;
  std::mutex commands_mutex;
  std::vector<app_core::WindowCommand> commands;
};

}  // namespace tovren::test
