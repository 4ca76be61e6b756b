// Loaded by the web engine's page process as its injected bundle (the engine reads the bundle's folder from
// WEBKIT_INJECTED_BUNDLE_PATH): the page process dies as it starts, every time.
#include <cstdlib>

namespace {
[[maybe_unused]] const int kDies = (std::abort(), 0);
}  // namespace
