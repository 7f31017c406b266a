#pragma once
// The updater's two events, sent to every window: `update-check` with a
// check's UpdateStatus, and `update-status` with an installation's stage
// {"message", "state"} (keys in that order), the state being "downloading",
// "restarting" or "error".
//
// Threading: any thread; the shell delivers events on the main thread.

#include <string>
#include <string_view>

#include "appstate/app_handle.h"
#include "updater/update_status.h"

namespace velquin::updater {

inline constexpr const char* kUpdateCheckEvent = "update-check";
inline constexpr const char* kUpdateStatusEvent = "update-status";

void emit_update_check(AppHandle& app, const UpdateStatus& status);
void emit_update_status(AppHandle& app, std::string_view state, const std::string& message);

}  // namespace velquin::updater
