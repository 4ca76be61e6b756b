#pragma once
// The end of a test's runtime.
#include <memory>

#include "base/runtime.h"

namespace tovren::test {

// Stops `runtime` and keeps it, stopped, until the process ends, as the program keeps its own (it ends
// with _Exit). A request still in flight at a test's end (one its last step started) completes on the HTTP
// clients' own thread whenever its reply comes, and hands its result to the runtime's executor; the task
// waiting on it keeps those clients alive. Freed with the test, the runtime would be read after its end.
void end_runtime(const std::shared_ptr<Runtime>& runtime);

}  // namespace tovren::test
