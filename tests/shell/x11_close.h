#pragma once
// What a window manager does with or reads from a top-level window found by
// its title: a close request (a WM_DELETE_WINDOW message), its icon, its
// size hints, a configure notify; and whether the window manager has caught
// up with the events sent to it. Xvfb runs no window manager.

#include <chrono>
#include <optional>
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

// Whether a window with that title is mapped and viewable.
bool viewable_by_title(const std::string& title);

struct IconSize {
  long width = 0;
  long height = 0;
};

// The first picture of the window's _NET_WM_ICON (what task bars and window
// switchers show); nothing when no window on screen has that title or it has
// no icon.
std::optional<IconSize> net_wm_icon_by_title(const std::string& title);

// The smallest height the window's WM_NORMAL_HINTS allow (what a window
// manager holds it to); nothing when no window on screen has that title or
// it sets no minimum.
std::optional<long> min_height_hint_by_title(const std::string& title);

// Sends the window a synthetic ConfigureNotify of the size and place it has
// now, as a window manager answers a request it has handled; false when no
// window on screen has that title.
bool send_configure_notify_by_title(const std::string& title);

// Asks the window manager for a new window's frame extents and waits, up to
// `patience`, for its answer: it has then handled every event sent before
// the request, and holds no server grab taken for them. A window manager
// stopped while it holds one would stop the whole display.
bool window_manager_caught_up(std::chrono::seconds patience);

}  // namespace velquin::shell::testing
