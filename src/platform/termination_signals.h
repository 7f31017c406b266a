#pragma once
// The signals that end a desktop session's programs (TERM at a logout or from
// `kill`, HUP when the terminal goes, INT from Control+C) delivered as a call
// on the main loop, so the application can end in order instead of dying
// where it stands.
//
// Threading: main thread, before its loop runs or while it runs; `on_signal`
// runs on the main loop, once for each signal that arrives.

#include <functional>

namespace velquin::platform {

void on_termination_signals(std::function<void()> on_signal);

}  // namespace velquin::platform
