#include "ui/run_app.h"

#include "base/error.h"

namespace tovren::ui {

// Placeholder until the desktop shell lands.
void run_app(const std::filesystem::path&, std::shared_ptr<Runtime>, std::optional<std::string>,
             std::shared_ptr<platform::Platform>) {
  throw Error("The desktop shell is not available in this build");
}

}  // namespace tovren::ui
