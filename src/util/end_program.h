#pragma once
// Ends the process at once, for failures that leave no way on and for quit.
// exit() would run the static destructors (the log registry among them)
// while other threads, the audio worker or the key listener, may still be
// logging through them; so the logs are written out and no destructor runs.
//
// Threading: may be called from any thread.

#include <string_view>

namespace velquin {

// The status of a failure that leaves no way on.
inline constexpr int kFatalStatus = 101;

// Flushes the logs, prints `message` (when not empty) on standard error and
// ends with `status`.
[[noreturn]] void end_program(int status, std::string_view message = {});

}  // namespace velquin
