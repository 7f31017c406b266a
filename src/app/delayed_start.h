#pragma once
// The delayed start: a while after setup, the dictation key gets a second
// chance to register (a permission granted meanwhile, a desktop that was not
// ready yet), and the status line shows where it then stands.
//
// Threading: `schedule_delayed_start` may be called from any thread; the
// start itself runs on the main thread.

#include <chrono>

#include "appstate/app_handle.h"

namespace velquin {

inline constexpr std::chrono::seconds kDelayedStartDelay{8};

// Returns at once. A handle gone by then, or a main loop that has ended,
// drops the start.
void schedule_delayed_start(AppHandle& app);

}  // namespace velquin
