#pragma once
// The test host's JSON-lines protocol: events out (one JSON object per line on stdout), commands in (one
// per line on stdin). Commands are dispatched through a table keyed by "cmd", so each subsystem adds its
// own entry next to the others.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/fake/fake_platform.h"

namespace tovren::testhost {

// A command that cannot be carried out; its message goes to stderr.
class CommandError : public Error {
 public:
  using Error::Error;
};

using CommandHandler = std::function<void(const Json& command, platform::FakePlatform& fake)>;
const std::map<std::string, CommandHandler, std::less<>>& command_table();

// Parses and runs one input line. Throws CommandError for bad input or a command this build cannot run.
void run_command_line(std::string_view line, platform::FakePlatform& fake);

bool is_key_name(std::string_view name);

OrderedJson window_event(platform::WindowKind kind, const platform::FakeWindow& window);
OrderedJson open_uri_event(const std::string& uri);
OrderedJson exit_event(int code);
// typed, paste, clipboard and media events from the input fake.
std::optional<OrderedJson> input_event(const platform::FakeInputEffect& effect);

struct ReadyInfo {
  std::uint16_t port = 0;
  std::string token;
  std::string app, banner, pill;  // the three page addresses
};
// Reads port and token back from the page addresses the web views were given.
std::optional<ReadyInfo> ready_info(const std::string& app_url, const std::string& banner_url,
                                    const std::string& pill_url);
OrderedJson ready_event(const ReadyInfo& info);

// Writes events as lines. Until `start` everything is held back, so the ready line is always the first.
class EventWriter {
 public:
  explicit EventWriter(std::function<void(const std::string&)> write_line) : write_line_(std::move(write_line)) {}
  void emit(const OrderedJson& event);
  void start(const OrderedJson& ready);

 private:
  std::mutex mutex_;
  bool started_ = false;
  std::vector<std::string> held_;
  std::function<void(const std::string&)> write_line_;
};

}  // namespace tovren::testhost
