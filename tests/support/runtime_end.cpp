/*
 * Shuts a runtime down, then keeps a reference in a list that is never freed, so its destructor
 * never runs.
 */
#include "support/runtime_end.h"

#include <mutex>
#include <vector>

namespace tovren::test {

void end_runtime(const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) return;
  runtime->shutdown();
  static std::mutex mutex;
  static auto* const ended = new std::vector<std::shared_ptr<Runtime>>();
  std::lock_guard lock(mutex);
  ended->push_back(runtime);
}

}  // namespace tovren::test
