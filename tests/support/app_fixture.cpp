/*
 * Builds a fresh program state for each test and ends it with the runtime last, while the
 * accessors hand tests copies of that state.
 */
#include "support/app_fixture.h"

#include "program/shared_state.h"
#include "support/runtime_end.h"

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
  end_runtime(runtime);
}

void CloudAppTest::subscribe_events() { events = state->ui_events->subscribe(); }

// Puts the token straight into the held configuration, with no sign-in request made.
void CloudAppTest::sign_in() { state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken); }

app_core::DesktopConfig CloudAppTest::config() { return state->config.copy(); }

// Loads from the directory again, so a test can compare it with config().
app_core::DesktopConfig CloudAppTest::saved_config() { return app_core::load_config(dir.path(), *fake->credentials); }

app_core::RuntimeState CloudAppTest::runtime_state() { return state->runtime_state.copy(); }

}  // namespace tovren::test
