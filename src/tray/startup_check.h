#pragma once
// The one release check of a launch, eight seconds after setup: its status
// goes to the pages (`update-check`) and to the menu's update entry; a
// failure is only logged.
//
// Threading: call once, on the main thread; the wait runs on the
// application's timers and the check on the blocking pool.

#include <chrono>

#include "appstate/app_handle.h"
#include "updater/release_check.h"

namespace velquin {

inline constexpr auto kStartupCheckDelay = std::chrono::seconds(8);

// `checker` must outlive the check.
void updater_startup_check(AppHandle& app,
                           updater::UpdateChecker& checker = updater::update_checker());

}  // namespace velquin
