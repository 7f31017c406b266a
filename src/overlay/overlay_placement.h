#pragma once
// Where the capsule goes: the monitor under the pointer, centred at the
// bottom, kept clear of a panel (Dock) on the bottom, left or right edge.
//
// Threading: pure functions.

#include <optional>
#include <vector>

#include "shell/shell.h"
#include "util/result.h"

namespace velquin {

// The first monitor whose rectangle holds the cursor, else the primary one,
// else the first of the list, else none. A missing list or cursor skips the
// first rule.
std::optional<shell::Monitor> choose_overlay_monitor(
    const Result<std::vector<shell::Monitor>>& monitors,
    const Result<shell::PhysicalPosition>& cursor, const Result<shell::Monitor>& primary);

// The window's top-left corner in physical pixels. Without the window's
// outer size, 440 x 80 logical points stand in for it.
shell::PhysicalPosition overlay_position(const shell::Monitor& monitor,
                                         std::optional<shell::PhysicalSize> window_size);

// The same place, kept clear of `keep_clear` (Velquin's own windows on
// screen, which hold their buttons in a footer): `body` is the part of the
// window that draws and takes clicks (the whole window when not known). The
// usual place when the body there covers none of them; else the first clear
// one of the bottom's right and left ends, the top's centre, right and left
// ends (the body 16 points from the work area's edges); when none is clear,
// the top's centre, over the windows' headings rather than their buttons.
shell::PhysicalPosition overlay_position_clear_of(const shell::Monitor& monitor,
                                                  std::optional<shell::PhysicalSize> window_size,
                                                  std::optional<shell::PhysicalRect> body,
                                                  const std::vector<shell::PhysicalRect>& keep_clear);

}  // namespace velquin
