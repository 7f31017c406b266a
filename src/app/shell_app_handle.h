#pragma once
// The application handle over the real shell, with start-up's windows, the
// quit and the timers of delayed_tasks.h.

#include <memory>

#include "appstate/app_handle.h"
#include "appstate/app_state.h"
#include "shell/shell.h"
#include "util/clock.h"

namespace velquin {

// The handle over the real shell; timers on `clock`. The shell must outlive
// the handle's main-thread use; posts after it is gone are dropped.
std::shared_ptr<AppHandle> make_shell_app_handle(std::shared_ptr<AppState> state,
                                                 shell::Shell& shell,
                                                 Clock& clock = system_clock());

}  // namespace velquin
