#pragma once
// A desktop panel as window managers announce it: the root window says that
// the work area (the screen less the panels) is known and where it is, which
// GDK reads for each monitor's work area. No window manager runs under Xvfb,
// so tests announce it themselves.
//
// Threading: any thread; it opens a display connection of its own.

#include <string>

namespace velquin::testing {

struct WorkArea {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
};

// Sets the root window's _NET_SUPPORTING_WM_CHECK (the root itself),
// _NET_SUPPORTED (_NET_WORKAREA) and _NET_WORKAREA on $DISPLAY; an error
// text when the display cannot be opened, else empty.
std::string announce_work_area(const WorkArea& area);

}  // namespace velquin::testing
