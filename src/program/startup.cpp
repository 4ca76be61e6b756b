#include "program/startup.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "api_client/sign_in_link.h"
#include "api_client/workspace.h"
#include "app_core/window_command.h"
#include "base/text.h"
#include "platform/download_name.h"
#include "dictation_flow/dictation.h"
#include "meeting_flow/live_sync.h"
#include "meeting_flow/meeting_monitor.h"

namespace tovren::program {

using app_core::AppState;
using app_core::AppStatePtr;

namespace {

constexpr std::string_view kAppIdBase = "app.tovren.Desktop";

std::filesystem::path absolute_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) p = dir;
  // Symbolic links are followed as far as the folder exists (it may not exist yet at a first start).
  std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  p = ec ? p.lexically_normal() : resolved.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void spawn_startup_tasks(const AppStatePtr& state) {
  // A run that ended while typing may have left spare key codes bound or Caps Lock let go.
  if (state->platform && state->platform->input.typing)
    state->platform->input.typing->keep_keyboard_record(state->data_dir / "keyboard-changes.txt");
  // Downloads a Quit, a signal or a crash cut off left their hidden private files in the download folder.
  if (state->runtime && state->platform && state->platform->desktop) {
    boost::asio::post(state->runtime->blocking_pool(), [desktop = state->platform->desktop] {
      if (const auto dir = desktop->download_folder()) {
        if (const std::size_t n = platform::sweep_stale_download_parts(*dir))
          spdlog::info("Removed {} unfinished download file(s) from {}", n, dir->string());
      }
    });
  }
  meeting_flow::spawn_meeting_monitor(state);
  meeting_flow::spawn_live_meeting_sync(state);
  dictation_flow::spawn_level_pump(state);
  dictation_flow::start_hotkey_poller(state);
  take_second_starts(state);
}

void take_second_starts(const AppStatePtr& state) {
  if (state->platform && state->platform->single_instance && state->platform->shell) {
    std::weak_ptr<AppState> weak = state;
    state->platform->single_instance->set_arguments_handler([weak](std::vector<std::string> args) {
      AppStatePtr s = weak.lock();
      if (!s) return;
      // Handled on the main thread, where a start-up link is handled too.
      s->platform->shell->post([weak, args = std::move(args)] {
        if (AppStatePtr st = weak.lock()) handle_second_start(st, args);
      });
    });
  }
}

std::optional<std::string> sign_in_link_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (text::starts_with(args[i], "tovren://")) return args[i];
  }
  return std::nullopt;
}

std::string single_instance_app_id(const std::filesystem::path& data_dir) {
  const std::string folder = absolute_folder(data_dir).string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(folder.data(), folder.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // 64 bits of the digest; the element starts with a letter, as application ids require.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kAppIdBase);
  id += ".d";
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xf];
  }
  return id;
}

bool claim_running_program(platform::Platform& platform, const std::filesystem::path& data_dir,
                           const std::vector<std::string>& args, int& exit_code) {
  exit_code = 0;
  if (!platform.single_instance) return true;
  const platform::InstanceClaim claim = platform.single_instance->claim(single_instance_app_id(data_dir), args);
  if (claim.role != platform::InstanceRole::Forwarded) return true;
  exit_code = claim.exit_code;
  return false;
}

void handle_second_start(const AppStatePtr& state, const std::vector<std::string>& args) {
  if (const std::optional<std::string> link = sign_in_link_from_args(args)) {
    spdlog::info("A second start handed over a sign-in link");
    api_client::handle_sign_in_link(state, *link);
    return;
  }
  spdlog::info("A second start brings the main window forward");
  app_core::post_window_command(app_core::ShowMainWindow{});
}

}  // namespace tovren::program
