#pragma once
// The application started again in this process's place: its own executable
// (/proc/self/exe) with the arguments this process was started with, by exec,
// so the old image is gone, with its windows, tray icon and key listener,
// before the new one runs. Every descriptor is closed on the way (the data
// directory's lock among them), so the new start claims the directory
// afresh and never meets a second instance of itself.
//
// Threading: call on the main thread once the main loop has ended; the other
// threads end with the old image.

#include "util/result.h"

namespace velquin::platform {

// Writes out the logs and replaces the process image. Returns only when that
// failed, with the system's text.
Error exec_self();

}  // namespace velquin::platform
