#include "ui/shell_loop.h"

#include <cstdio>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "audio_engine/audio_engine.h"
#include "base/runtime.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "ui/placement.h"
#include "ui/shell_icon.h"

namespace tovren::ui {

namespace {

constexpr const char* kNavigateLiveMeeting = R"({"page":"live_meeting"})";

platform::WindowSettings overlay_settings(std::string title, int width, int height) {
  platform::WindowSettings s;
  s.title = std::move(title);
  s.width = width;
  s.height = height;
  s.visible = false;
  s.overlay = true;
  return s;
}

}  // namespace

platform::WindowSettings main_window_settings() {
  platform::WindowSettings s;
  s.title = "Tovren Desktop";
  s.width = 1080;
  s.height = 720;
  s.min_width = 820;
  s.min_height = 560;
  s.visible = true;
  return s;
}

platform::WindowSettings banner_window_settings() {
  return overlay_settings("Tovren Recording Indicator", 296, 54);
}

platform::WindowSettings pill_window_settings() { return overlay_settings("Tovren Dictation Pill", 356, 60); }

std::string page_url(std::uint16_t port, std::string_view page, std::string_view token) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  url += page;
  url += "?token=";
  url += token;
  return url;
}

platform::TraySettings tray_settings() {
  platform::TraySettings t;
  t.tooltip = "Tovren Desktop";
  t.items = {
      {std::string(kTrayItemOpen), "Open Tovren Desktop", false},
      {std::string(kTrayItemStartStop), "Start / Stop Meeting", false},
      {"", "", true},
      {std::string(kTrayItemQuit), "Quit Tovren Desktop", false},
  };
  t.icon = draw_tray_icon();
  return t;
}

ShellLoop::ShellLoop(app_core::AppStatePtr state, platform::Shell& shell, bool minimize_to_tray)
    : state_(std::move(state)), shell_(shell), minimize_to_tray_(minimize_to_tray), tray_proxy_(proxy()) {}

app_core::WindowCommandSink ShellLoop::proxy() {
  platform::Shell* shell = &shell_;
  ShellLoop* loop = this;
  return [shell, loop](app_core::WindowCommand command) {
    // Held by pointer: the task must be copyable, and the command owns its text.
    auto held = std::make_shared<app_core::WindowCommand>(std::move(command));
    shell->post([loop, held] { loop->handle_window_command(std::move(*held)); });
  };
}

void ShellLoop::install_handlers() {
  platform::ShellHandlers h;
  h.close_requested = [this](platform::WindowKind kind) { handle_close_request(kind); };
  h.tray_item = [this](std::string_view id) { handle_tray_menu_event(id); };
  // A logout, a plain kill or a lost display must not leave a recording unfinished: the same end as Quit.
  h.end_requested = [this](std::string_view why) {
    spdlog::info("Ending: {}", why);
    quit();
  };
  shell_.set_handlers(std::move(h));
}

bool ShellLoop::meeting_recording() const {
  return state_ && state_->audio_engine && state_->audio_engine->meeting_recording.load();
}

void ShellLoop::quit() { finish_process(state_.get(), shell_, 0); }

void ShellLoop::handle_close_request(platform::WindowKind kind) {
  if (kind != platform::WindowKind::Main) return;  // the overlays stay open
  if (minimize_to_tray_) {
    // Without a tray to bring it back from, the window goes to the task bar instead of out of reach.
    if (shell_.tray_host_present()) {
      shell_.hide_main_window();
    } else {
      shell_.iconify_main_window();
    }
    return;
  }
  quit();
}

void ShellLoop::handle_window_command(app_core::WindowCommand command) {
  std::visit(
      [this](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, app_core::ShowMainWindow>) {
          shell_.show_main_window();
        } else if constexpr (std::is_same_v<T, app_core::PlaceBanner>) {
          const auto p = place_banner(shell_.main_window_monitor(), c.width, c.height);
          shell_.show_overlay_window(platform::WindowKind::Banner, p.x, p.y, p.width, p.height, c.visible);
        } else if constexpr (std::is_same_v<T, app_core::PlacePill>) {
          const auto p = place_pill(shell_.main_window_monitor(), shell_.origin_monitor_size(),
                                    shell_.origin_work_area(), c.width, c.height);
          shell_.show_overlay_window(platform::WindowKind::Pill, p.x, p.y, p.width, p.height, c.visible);
        } else if constexpr (std::is_same_v<T, app_core::RecordingClock>) {
          // The clock is shown by the banner page itself.
        } else if constexpr (std::is_same_v<T, app_core::SetMinimizeToTray>) {
          minimize_to_tray_ = c.flag;
        } else if constexpr (std::is_same_v<T, app_core::QuitApp>) {
          quit();
        }
      },
      command);
}

void ShellLoop::handle_tray_menu_event(std::string_view item_id) {
  if (item_id == kTrayItemOpen) {
    tray_proxy_(app_core::ShowMainWindow{});
    if (meeting_recording() && state_ && state_->ui_events) {
      state_->ui_events->send(UiEvent{"navigate", kNavigateLiveMeeting});
    }
  } else if (item_id == kTrayItemStartStop) {
    app_core::AppStatePtr state = state_;
    app_core::WindowCommandSink proxy = tray_proxy_;
    const bool recording = meeting_recording();
    auto work = [state, proxy, recording] {
      // A recording whose finish failed is still this item's to stop: the finish is tried again. (Asked
      // here, off the toolkit's thread: a finish in progress holds the answer.)
      if (recording || (state && state->audio_engine && state->audio_engine->has_unwritten_recording())) {
        if (state) (void)meeting_flow::finish_meeting(state);
        return;
      }
      // Its error is dropped: the tray has nowhere to show it, and the window and the live view are shown
      // whatever it did.
      if (state) {
        try {
          meeting_flow::start_meeting(state, meeting_flow::default_meeting_title(), "Tray", "", std::nullopt, false);
        } catch (const std::exception& e) {
          spdlog::debug("Meeting not started from the tray: {}", e.what());
        }
      }
      proxy(app_core::ShowMainWindow{});
      if (state && state->ui_events) state->ui_events->send(UiEvent{"navigate", kNavigateLiveMeeting});
    };
    // Starting or finishing a recording opens devices and forces the spool to disk: the toolkit's thread
    // hands that to the blocking pool and goes on drawing.
    if (state_ && state_->runtime) {
      boost::asio::post(state_->runtime->blocking_pool(), std::move(work));
    } else {
      work();
    }
  } else if (item_id == kTrayItemQuit) {
    tray_proxy_(app_core::QuitApp{});
  }
}

void finish_process(app_core::AppState* state, platform::Shell& shell, int code) {
  platform::SyntheticInput* typing = state && state->platform ? state->platform->input.typing.get() : nullptr;
  // No stroke goes out once the program is ending: a text under way stops at its next key.
  if (typing) typing->stop_typing();
  // A running meeting recording is finished first (its WAV header finalised, the spool entry pending
  // upload), and a finish already in progress is waited for; a failure there does not change the exit
  // code, the next start repairs the file.
  if (state) meeting_flow::finish_recording_for_exit(*state);
  // Then the keyboard gets back what typing changed (spare key codes, Caps Lock), as far as it can
  // without waiting for good on a typing thread stuck in the X server.
  if (typing) typing->restore_keyboard();
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  shell.exit_process(code);
}

}  // namespace tovren::ui
