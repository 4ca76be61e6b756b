/*
 * Builds the Platform the program runs on by filling each of seven service slots from its own
 * Linux factory, in a fixed order. No result is checked here, and the caller gets shared ownership
 * of the whole set.
 */
#include "platform/linux/linux_platform.h"

#include "platform/linux/audio_pulse.h"
#include "platform/linux/input_linux.h"
#include "platform/linux/credentials_linux.h"
#include "platform/linux/detection_linux.h"
#include "platform/linux/services_linux.h"
#include "platform/linux/shell_linux.h"
#include "platform/linux/single_instance_gio.h"

namespace tovren::platform {

std::shared_ptr<Platform> make_linux_platform() {
  auto p = std::make_shared<Platform>();
  p->shell = make_linux_shell();
  p->desktop = make_linux_desktop_services();
  p->audio = make_pulse_audio_service();
  p->input = make_linux_input_services();
  p->credentials = make_linux_credential_protector();
  p->detection = make_linux_detection_signals();
  p->single_instance = make_gio_single_instance();
  return p;
}

}  // namespace tovren::platform
