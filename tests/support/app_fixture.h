#pragma once
// The shared state on the fake platform, its cloud address pointing at the in-process fake cloud: what the
// route and meeting tests build on. Folders add their own pieces (a local server, planted recordings).
#include <gtest/gtest.h>

#include <memory>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "base/event_bus.h"
#include "base/json.h"
#include "base/runtime.h"
#include "platform/fake/fake_platform.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace tovren::test {

// A loopback port nothing listens on: calls to it fail without a reply.
inline constexpr std::string_view kDeadServer = "http://127.0.0.1:1";

class CloudAppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Drops the event subscription, closes the event bus and stops the runtime.
  void TearDown() override;

  // The UI events sent from now on are kept for the test in `events`.
  void subscribe_events();
  void sign_in();
  app_core::DesktopConfig config();
  app_core::DesktopConfig saved_config();  // as the configuration file holds it
  app_core::RuntimeState runtime_state();

  FakeCloud cloud;
  TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::FakePlatform> fake;
  app_core::AppStatePtr state;
  std::unique_ptr<EventBus::Receiver> events;
};

inline Json body_of(const RecordedRequest& r) { return Json::parse(r.body, nullptr, false); }

}  // namespace tovren::test
