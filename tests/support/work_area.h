#pragma once
// A desktop panel as window managers announce it: the root window says that
// the work area (the screen less the panels) is known and where it is, which
// GDK reads for each monitor's work area. No window manager runs under Xvfb,
// so tests announce it themselves.
//
// Threading: any thread; it opens a display connection of its own.

#include <optional>
#include <string>

struct _XDisplay;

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

// A dock along the screen's bottom edge that reserves `height` pixels (a
// partial strut), as a desktop panel does: a window manager leaves them out
// of the work area it announces. Kept while the object lives.
class BottomPanel {
 public:
  explicit BottomPanel(long height);
  ~BottomPanel();
  BottomPanel(const BottomPanel&) = delete;
  BottomPanel& operator=(const BottomPanel&) = delete;

  bool shown() const { return display_ != nullptr; }

 private:
  ::_XDisplay* display_ = nullptr;
};

// The work area the window manager announces now, if any.
std::optional<WorkArea> announced_work_area();

}  // namespace velquin::testing
