#include "work_area.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velquin::testing {

std::string announce_work_area(const WorkArea& area) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "the X display cannot be opened";
  Window root = DefaultRootWindow(display);
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  Atom workarea = XInternAtom(display, "_NET_WORKAREA", False);
  // GDK trusts _NET_SUPPORTED only while the check window names itself.
  XChangeProperty(display, root, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&root), 1);
  XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&workarea), 1);
  long rectangle[4] = {area.x, area.y, area.width, area.height};
  XChangeProperty(display, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(rectangle), 4);
  // Sent and seen by the server before the connection goes.
  XSync(display, False);
  XCloseDisplay(display);
  return "";
}

}  // namespace velquin::testing
