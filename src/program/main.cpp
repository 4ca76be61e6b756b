// Process entry of the desktop program.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app_core/data_dir.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/text.h"
#include "platform/linux/credentials_linux.h"
#include "platform/linux/linux_platform.h"
#include "program/run_app.h"
#include "program/self_test.h"
#include "program/startup.h"

namespace {

// The level named by SPDLOG_LEVEL; "info" when it is unset or names no level.
spdlog::level::level_enum log_level_from_env() {
  const char* raw = std::getenv("SPDLOG_LEVEL");
  if (!raw) return spdlog::level::info;
  const std::string v = tovren::text::ascii_lower(tovren::text::trim(raw));
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},      {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
  for (const auto& [name, level] : kLevels)
    if (v == name) return level;
  return spdlog::level::info;
}

void install_logger() {
  // Log lines go to standard error so that standard output carries only the program's answers.
  auto logger = spdlog::stderr_color_mt("tovren-desktop");
  logger->set_level(log_level_from_env());
  spdlog::set_default_logger(std::move(logger));
}

// Start-up can fail after worker threads exist (the runtime, the audio worker, a bound server): the
// process then ends without running static destructors under them.
[[noreturn]] void fail(const std::exception& e) {
  std::fprintf(stderr, "Error: %s\n", tovren::error_chain(e).c_str());
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  tovren::platform::prepare_linux_process();
  install_logger();
  const std::vector<std::string> args(argv, argv + argc);

  for (const std::string& a : args) {
    if (a == "--version" || a == "-V") {
      std::puts("tovren-desktop " TOVREN_VERSION " (linux/x86_64)");
      return 0;
    }
  }

  for (const std::string& a : args) {
    if (a == "--self-test") {
      try {
        tovren::program::run_self_test([](const std::filesystem::path& temp_dir) {
          tovren::platform::LinuxCredentialOptions options;
          options.key_dir = temp_dir;
          options.use_secret_service = false;
          return tovren::platform::make_linux_credential_protector(options);
        }, [] { return tovren::platform::make_linux_platform(); });
        // The check's server and audio worker are still running; end without static destructors.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
      } catch (const std::exception& e) {
        fail(e);
      }
    }
  }

  std::optional<std::string> sign_in_link = tovren::program::sign_in_link_from_args(args);

  try {
    const std::filesystem::path data_dir = tovren::app_core::resolve_data_dir();
    std::shared_ptr<tovren::platform::Platform> platform = tovren::platform::make_linux_platform();
    // A program already running on this data folder takes this start's arguments (a sign-in link from
    // the browser, or nothing: its window comes forward); this start then ends before it reads anything.
    int forwarded_exit = 0;
    if (!tovren::program::claim_running_program(*platform, data_dir, args, forwarded_exit)) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(forwarded_exit);
    }
    std::shared_ptr<tovren::Runtime> runtime = tovren::Runtime::create(2);
    tovren::program::run_app(data_dir, std::move(runtime), std::move(sign_in_link), std::move(platform));
  } catch (const std::exception& e) {
    fail(e);
  }
}
