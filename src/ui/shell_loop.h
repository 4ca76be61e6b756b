#pragma once
// The window event loop's handler: runs the window commands, answers close requests and the tray menu,
// places the overlays, and ends the process. Lives on the loop's thread for the life of the process.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/window_command.h"
#include "platform/shell.h"

namespace tovren::ui {

inline constexpr std::string_view kTrayItemOpen = "open";
inline constexpr std::string_view kTrayItemStartStop = "start_stop";
inline constexpr std::string_view kTrayItemQuit = "quit";

platform::WindowSettings main_window_settings();
platform::WindowSettings banner_window_settings();
platform::WindowSettings pill_window_settings();
// "http://127.0.0.1:{port}/{page}?token={token}"
std::string page_url(std::uint16_t port, std::string_view page, std::string_view token);
platform::TraySettings tray_settings();

class ShellLoop {
 public:
  ShellLoop(app_core::AppStatePtr state, platform::Shell& shell, bool minimize_to_tray);

  void handle_window_command(app_core::WindowCommand command);
  void handle_close_request(platform::WindowKind kind);
  void handle_tray_menu_event(std::string_view item_id);

  // Delivers commands into this loop from any thread (queued behind everything posted before).
  app_core::WindowCommandSink proxy();
  // Routes the shell's close requests and tray clicks here.
  void install_handlers();

  bool minimize_to_tray() const { return minimize_to_tray_; }

 private:
  bool meeting_recording() const;
  void quit();

  app_core::AppStatePtr state_;
  platform::Shell& shell_;
  bool minimize_to_tray_;
  app_core::WindowCommandSink tray_proxy_;
};

// Stops a running meeting recording, flushes the log and the standard streams, and ends the process with
// the code (the shell never returns from that on the real desktop).
void finish_process(app_core::AppState* state, platform::Shell& shell, int code);

}  // namespace tovren::ui
