#include "x11_close.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace velquin::shell::testing {

namespace {

Window find_titled(Display* display, Window root, const std::string& title) {
  Window parent = 0, root_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_titled(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool request_close_by_title(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Window target = find_titled(display, DefaultRootWindow(display), title);
  if (target) {
    send_close_request(display, target);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return target != 0;
}

void send_close_request(Display* display, Window window) {
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

}  // namespace velquin::shell::testing
