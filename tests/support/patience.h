#pragma once
// How long a test waits for an event before it calls the run gone wrong.
//
// One setting for every such bound: VELQUIN_TEST_PATIENCE_S, set by the
// tests' launcher (larger in the instrumented trees, whose code runs several
// times slower). A test always waits on the event itself; the patience only
// ends a wait that will never be answered.

#include <chrono>

namespace velquin::testing {

std::chrono::seconds patience();

}  // namespace velquin::testing
