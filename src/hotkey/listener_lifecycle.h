#pragma once
// When the dictation-key listener runs: started when Input Monitoring is
// granted and no listener is running or registered, told to stop when the
// permission is gone. The two AppState flags say how the key stands:
// `listener_active` (a listener is running or starting) and `key_registered`
// (its tap is in place). Only the newest listener's reports change them.
//
// Threading: `ensure_hotkey_listener` runs on the main thread;
// `on_listener_ready` on the listener thread (atomics only, then a post).

#include <cstdint>

#include "appstate/app_handle.h"
#include "hotkey/hotkey_listener.h"

namespace velquin {

// Idempotent. Called at setup, by the delayed start, at every setup-status
// request, at the end of setup and after every permission request.
void ensure_hotkey_listener(AppHandle& app);

// A report from the listener of `generation`.
void on_listener_ready(AppHandle& app, std::uint64_t generation, bool ok);

// The four callbacks of a new listener of `generation`.
HotkeyCallbacks make_hotkey_callbacks(AppHandle& app, std::uint64_t generation);

}  // namespace velquin
