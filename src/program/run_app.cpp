#include "program/run_app.h"

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "api_client/sign_in_link.h"
#include "api_client/workspace.h"
#include "app_core/app_state.h"
#include "app_core/window_command.h"
#include "base/error.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "program/startup.h"
#include "ui/shell_loop.h"

namespace tovren::program {

namespace {

void create_window(platform::Shell& shell, platform::WindowKind kind, const platform::WindowSettings& settings,
                   const char* failure) {
  try {
    shell.create_window(kind, settings);
  } catch (const std::exception& e) {
    throw Error(std::string(failure) + e.what());
  }
}

void create_web_view(platform::Shell& shell, platform::WindowKind kind, const std::string& url, bool transparent,
                     const char* failure) {
  try {
    shell.create_web_view(kind, url, transparent);
  } catch (const std::exception& e) {
    throw Error(std::string(failure) + e.what());
  }
}

}  // namespace

void run_app(const std::filesystem::path& data_dir, std::shared_ptr<Runtime> runtime,
             std::optional<std::string> sign_in_link, std::shared_ptr<platform::Platform> platform) {
  platform::Shell& shell = *platform->shell;
  // Without a display nothing else is started: no server, no background work.
  shell.open_display();

  // 1. The shared state.
  app_core::AppStatePtr state = app_state_new(data_dir, runtime, platform);

  // 2. The local server, bound before anything else can reach the program.
  const std::uint16_t port = start_local_server(state);

  // 3.
  spdlog::info("Tovren Desktop local studio bridge listening on 127.0.0.1 port={}", port);

  // 4. A sign-in link given on the command line. No browser sign-in of this run can be waiting yet, so it
  //    is checked with the cloud and put to the user, who signs in with it or not; the main window is
  //    created visible anyway.
  if (sign_in_link) api_client::handle_sign_in_link(state, *sign_in_link);

  // 5. The background work, then the workspace bootstrap (or the sign-in probe when signed out).
  spawn_startup_tasks(state);
  api_client::spawn_bootstrap_refresh(state);
  api_client::spawn_stored_sign_in_recovery(state);

  // 6. The link handler, at every start; its outcome does not matter here.
  platform->desktop->register_url_protocol();

  // 7. The event loop's handler and the proxy every thread posts window commands through. It lives as long
  //    as the process.
  auto* loop = new ui::ShellLoop(state, shell, false);
  loop->install_handlers();
  app_core::set_window_command_proxy(loop->proxy());

  // 8. Windows.
  using platform::WindowKind;
  create_window(shell, WindowKind::Main, ui::main_window_settings(), "Failed creating main window: ");
  create_window(shell, WindowKind::Banner, ui::banner_window_settings(), "Failed creating banner overlay: ");
  shell.make_overlay_window(WindowKind::Banner);
  create_window(shell, WindowKind::Pill, ui::pill_window_settings(), "Failed creating pill overlay: ");
  shell.make_overlay_window(WindowKind::Pill);

  // 9. Web views on the pages of this run.
  create_web_view(shell, WindowKind::Main, ui::page_url(port, "app", state->ui_token), false,
                  "WebView2 main init failed: ");
  create_web_view(shell, WindowKind::Banner, ui::page_url(port, "banner", state->ui_token), true,
                  "WebView2 banner init failed: ");
  create_web_view(shell, WindowKind::Pill, ui::page_url(port, "pill", state->ui_token), true,
                  "WebView2 pill init failed: ");

  // 10. Tray; without one the program simply runs without it.
  shell.create_tray(ui::tray_settings());

  // 11.
  const bool minimize = state->config.with([](const app_core::DesktopConfig& c) { return c.minimize_to_tray_on_close; });
  loop->handle_window_command(app_core::SetMinimizeToTray{minimize});

  // 12.
  shell.run();
  ui::finish_process(state.get(), shell, 0);
  std::_Exit(0);
}

}  // namespace tovren::program
