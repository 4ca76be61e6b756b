#pragma once
// Window commands: the only way threads other than the main thread reach the windows. Any thread posts one
// through `post_window_command`; the event loop, once it runs, installs the sink that delivers them to
// itself. Commands posted while no sink is installed are dropped.
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tovren::app_core {

struct ShowMainWindow {};
struct PlaceBanner {
  bool visible = false;
  double width = 0;
  double height = 0;
};
struct PlacePill {
  bool visible = false;
  double width = 0;
  double height = 0;
};
struct RecordingClock {
  std::optional<std::string> text;
};
struct SetMinimizeToTray {
  bool flag = false;
};
struct QuitApp {};

using WindowCommand = std::variant<ShowMainWindow, PlaceBanner, PlacePill, RecordingClock, SetMinimizeToTray, QuitApp>;

// Never blocks on the event loop and never fails visibly.
void post_window_command(WindowCommand command);

// Stores the event loop's delivery function (replacing any earlier one); an empty function clears it.
using WindowCommandSink = std::function<void(WindowCommand)>;
void set_window_command_proxy(WindowCommandSink sink);

}  // namespace tovren::app_core
