#include "support/app_fixture.h"

#include <vector>

#include "program/shared_state.h"

namespace tovren::test {

void CloudAppTest::SetUp() {
  runtime = Runtime::create(2, 2);
  fake = platform::make_fake_platform();
  state = program::app_state_new(dir.path(), runtime, fake->platform);
  state->config.lock()->server_url = cloud.base_url();
}

void CloudAppTest::TearDown() {
  events.reset();
  state->ui_events->close();
  runtime->shutdown();
  // A transfer still in flight (a request the test's last step started) hands its completion to the
  // runtime's executor from the HTTP clients' own thread, whenever it ends, and its waiting task keeps
  // those clients alive. So the runtime, stopped, stays until the process ends, as the program's own does:
  // freed with the test, that late hand-over read freed memory.
  static auto* const stopped = new std::vector<std::shared_ptr<Runtime>>();
  stopped->push_back(runtime);
}

void CloudAppTest::subscribe_events() { events = state->ui_events->subscribe(); }

void CloudAppTest::sign_in() { state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken); }

app_core::DesktopConfig CloudAppTest::config() { return state->config.copy(); }

app_core::DesktopConfig CloudAppTest::saved_config() { return app_core::load_config(dir.path(), *fake->credentials); }

app_core::RuntimeState CloudAppTest::runtime_state() { return state->runtime_state.copy(); }

}  // namespace tovren::test
