#pragma once
// Asks a top-level window to close the way a window manager does (a
// WM_DELETE_WINDOW message), found by its title. Xvfb runs no window manager.

#include <X11/Xlib.h>

#include <string>

namespace velquin::shell::testing {

// False when no window has that title or the display cannot be opened.
bool request_close_by_title(const std::string& title);

// Sends the message to a window already found; the caller flushes.
void send_close_request(Display* display, Window window);

}  // namespace velquin::shell::testing
