/*
 * Wires the fakes into the Platform that the program receives; both sides share ownership of the
 * same objects.
 */
#include "platform/fake/fake_platform.h"

namespace tovren::platform {

std::shared_ptr<FakePlatform> make_fake_platform() {
  auto f = std::make_shared<FakePlatform>();
  f->platform->shell = f->shell;
  f->platform->desktop = f->desktop;
  f->platform->audio = f->audio;
  f->platform->credentials = f->credentials;
  f->platform->detection = f->detection;
  f->platform->single_instance = f->single_instance;
  // One object fills all five slots, so they share state such as the clipboard.
  f->platform->input = {f->input, f->input, f->input, f->input, f->input};
  return f;
}

}  // namespace tovren::platform
