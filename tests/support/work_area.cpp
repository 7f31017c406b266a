/*
 * Writes and reads the root window properties that tell X11 programs which part of the screen is
 * usable, and can place a dock at the bottom edge. The two functions open and close a connection
 * of their own, while BottomPanel keeps its connection open, because closing it makes the server
 * destroy the window.
 */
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
  // Replacing the list leaves _NET_WORKAREA as its one entry.
  XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&workarea), 1);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so an int array
  // would be misread.
  long rectangle[4] = {area.x, area.y, area.width, area.height};
  XChangeProperty(display, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(rectangle), 4);
  // Sent and seen by the server before the connection goes.
  XSync(display, False);
  XCloseDisplay(display);
  return "";
}

BottomPanel::BottomPanel(long height) : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  const int screen = DefaultScreen(display_);
  const long screen_width = DisplayWidth(display_, screen);
  const long screen_height = DisplayHeight(display_, screen);
  // On a 1920 x 1080 screen with a height of 40, the window starts at y 1040, and the strut below
  // reserves 40 pixels from column 0 to 1919.
  Window panel = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0,
                                     static_cast<int>(screen_height - height),
                                     static_cast<unsigned>(screen_width),
                                     static_cast<unsigned>(height), 0, 0, 0);
  // Type and strut are set before the window is mapped, so a window manager finds them when it
  // first handles the window.
  Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(display_, panel, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  // left, right, top, bottom, then the start and end of each along its edge.
  long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_width - 1};
  XChangeProperty(display_, panel, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
  XMapWindow(display_, panel);
  XSync(display_, False);
}

BottomPanel::~BottomPanel() {
  if (display_) XCloseDisplay(display_);
}

std::optional<WorkArea> announced_work_area() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::optional<WorkArea> area;
  // Reads four units from offset 0, the first rectangle in the property. A missing property still
  // returns Success, but with format 0 and no items, so the result alone is not enough.
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                         &type, &format, &count, &left, &data) == Success &&
      data && format == 32 && count >= 4) {
    const long* values = reinterpret_cast<const long*>(data);
    // Copies the values out before XFree releases the buffer they are read from.
    area = WorkArea{values[0], values[1], values[2], values[3]};
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return area;
}

}  // namespace velquin::testing
