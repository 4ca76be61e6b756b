#pragma once
#include <memory>

#include "platform/fake/audio_fake.h"
#include "platform/fake/credentials_fake.h"
#include "platform/fake/detection_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/services_fake.h"
#include "platform/fake/shell_fake.h"
#include "platform/fake/single_instance_fake.h"
#include "platform/platform.h"

namespace tovren::platform {

// In-memory, deterministic services for tests and the test host. The concrete fakes stay reachable
// through the members of FakePlatform so tests can script them and read what the program did.
struct FakePlatform {
  std::shared_ptr<Platform> platform = std::make_shared<Platform>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeDesktopServices> desktop = std::make_shared<FakeDesktopServices>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeCredentialProtector> credentials = std::make_shared<FakeCredentialProtector>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakeDetection> detection = std::make_shared<FakeDetection>();
  std::shared_ptr<FakeSingleInstance> single_instance = std::make_shared<FakeSingleInstance>();
};

std::shared_ptr<FakePlatform> make_fake_platform();

}  // namespace tovren::platform
