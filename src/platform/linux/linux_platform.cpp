#include "platform/linux/linux_platform.h"

namespace tovren::platform {

std::shared_ptr<Platform> make_linux_platform() {
  auto p = std::make_shared<Platform>();
  return p;
}

}  // namespace tovren::platform
