#pragma once
// Waiting for a blocking pool to finish what was queued on it, for tests
// whose code under test leaves work on the pool that must not outlive them.

#include "runtime/blocking_pool.h"

namespace velquin::testing {

// Returns once every task queued on `pool` before the call has finished:
// one task per thread, each waiting for all the others, can only all run
// once the threads have taken, and finished, whatever came before them.
// False when that did not happen within the tests' patience.
bool drain(runtime::BlockingPool& pool);

}  // namespace velquin::testing
