// tovren-desktop-testhost: the whole program on the in-memory platform, driven over stdin/stdout with JSON
// lines (see README.md). Start-up, server and state are the program's own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app_core/data_dir.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/text.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/single_instance_gio.h"
#include "program/run_app.h"
#include "program/startup.h"
#include "protocol.h"

using namespace tovren;

namespace {

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void read_commands(platform::FakePlatform* fake) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (text::is_blank(line)) continue;
    try {
      testhost::run_command_line(line, *fake);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "testhost: command refused: %s: %s\n", e.what(), line.c_str());
      std::fflush(stderr);
    }
  }
  // End of input: the program keeps running until it is told to quit or is stopped.
}

}  // namespace

int main(int argc, char** argv) {
  // stdout carries the protocol; the log goes to stderr.
  auto logger = std::make_shared<spdlog::logger>("tovren", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();

  const std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> sign_in_link = program::sign_in_link_from_args(args);

  auto fake = platform::make_fake_platform();
  // The hand-over between two starts is the desktop's real one (over the session bus, when there is one),
  // so that tests can run a second start against a running program.
  fake->platform->single_instance = platform::make_gio_single_instance();
  auto* raw = fake.get();
  static testhost::EventWriter writer(write_line);
  static std::optional<std::jthread> reader;

  fake->shell->on_window_changed = [](platform::WindowKind kind, const platform::FakeWindow& w) {
    writer.emit(testhost::window_event(kind, w));
  };
  fake->input->set_listener([](const platform::FakeInputEffect& effect) {
    if (auto ev = testhost::input_event(effect)) writer.emit(*ev);
  });
  fake->desktop->on_open_uri = [](const std::string& uri) { writer.emit(testhost::open_uri_event(uri)); };
  fake->shell->on_exit = [](int code) {
    writer.emit(testhost::exit_event(code));
    // Not fflush(nullptr): the command reader holds stdin's lock while it waits for a line.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
  fake->shell->on_run = [raw] {
    using platform::WindowKind;
    const auto info = testhost::ready_info(raw->shell->window(WindowKind::Main).url.value_or(""),
                                           raw->shell->window(WindowKind::Banner).url.value_or(""),
                                           raw->shell->window(WindowKind::Pill).url.value_or(""));
    if (!info) {
      std::fprintf(stderr, "testhost: the web views were given no page addresses\n");
      std::_Exit(1);
    }
    writer.start(testhost::ready_event(*info));
    reader.emplace(read_commands, raw);
  };

  try {
    const std::filesystem::path data_dir = app_core::resolve_data_dir();
    int forwarded_exit = 0;
    if (!program::claim_running_program(*fake->platform, data_dir, args, forwarded_exit)) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(forwarded_exit);
    }
    std::shared_ptr<Runtime> runtime = Runtime::create(2);
    program::run_app(data_dir, std::move(runtime), std::move(sign_in_link), fake->platform);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", error_chain(e).c_str());
    return 1;
  }
}
