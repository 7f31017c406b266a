#pragma once
// Asks a top-level window to close the way a window manager does (a
// WM_DELETE_WINDOW message), found by its title. Xvfb runs no window manager.

#include <string>

// Xlib's display, declared here rather than included: Xlib's macros (None,
// Bool, ...) must come after GoogleTest's names in every test that includes
// this header.
struct _XDisplay;

namespace velquin::shell::testing {

// False when no window has that title or the display cannot be opened.
bool request_close_by_title(const std::string& title);

// Sends the message to a window already found; the caller flushes.
void send_close_request(_XDisplay* display, unsigned long window);

}  // namespace velquin::shell::testing
