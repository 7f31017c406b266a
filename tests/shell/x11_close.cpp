/*
 * Plays the window manager's part towards a window on the X server, picking the window by walking
 * the tree from the root and comparing titles. Each lookup by title opens a display connection of
 * its own, searches, acts on the match and closes the connection, so no state is shared between
 * calls. The reads and the configure notify go through on_shown_window and accept viewable windows
 * only, while the close request does its own search and takes unmapped windows too. The last
 * function turns the direction round: it asks the window manager a question about a throwaway
 * window and polls for the reply.
 */
#include "x11_close.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace velquin::shell::testing {

namespace {

// GTK gives its hidden helper windows the application's name too, so a
// window looked at for what it shows must be on screen.
Window find_titled(Display* display, Window root, const std::string& title, bool viewable_only = false) {
  Window parent = 0, root_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return 0;
  Window found = 0;
  // Depth first: a child's own title is tested before its descendants. The descent is needed
  // because a window manager may put a window inside a frame, so it need not be a direct child of
  // the root.
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      XWindowAttributes attributes;
      if (title == name && (!viewable_only || (XGetWindowAttributes(display, children[i], &attributes) &&
                                               attributes.map_state == IsViewable))) {
        found = children[i];
      }
      XFree(name);
    }
    if (!found) found = find_titled(display, children[i], title, viewable_only);
  }
  if (children) XFree(children);
  return found;
}

// Runs `look` on the shown window with that title, over a connection of its
// own; `none` when there is no display or no such window.
template <typename T, typename Look>
T on_shown_window(const std::string& title, T none, Look look) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return none;
  T result = none;
  // Zero means no match. The callable runs while the connection is open, so its result must not
  // point into memory tied to the display.
  if (const Window target = find_titled(display, DefaultRootWindow(display), title, true)) {
    result = look(display, target);
  }
  XCloseDisplay(display);
  return result;
}

}  // namespace

bool request_close_by_title(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Window target = find_titled(display, DefaultRootWindow(display), title);
  if (target) {
    send_close_request(display, target);
    // The message is only queued until here. The sync sends it and waits for the server, not for
    // the window's owner to act on it.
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
  // Format 32 makes the server read the data as longs: the first names the protocol, the second is
  // the timestamp.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever that client selected.
  XSendEvent(display, window, False, NoEventMask, &event);
}

bool viewable_by_title(const std::string& title) {
  return on_shown_window(title, false, [](Display*, Window) { return true; });
}

std::optional<IconSize> net_wm_icon_by_title(const std::string& title) {
  return on_shown_window(title, std::optional<IconSize>(), [](Display* display, Window target) {
    std::optional<IconSize> icon;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_WM_ICON", False);
    // Reads two items from offset 0, the first picture's width and height; the pixels behind them
    // stay unread. A missing or shorter property fails the count test.
    if (XGetWindowProperty(display, target, property, 0, 2, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 2) {
      // Xlib hands back format 32 items as C longs, even where a long has 64 bits.
      const long* sizes = reinterpret_cast<const long*>(data);
      icon = IconSize{sizes[0], sizes[1]};
    }
    if (data) XFree(data);
    return icon;
  });
}

std::optional<long> min_height_hint_by_title(const std::string& title) {
  return on_shown_window(title, std::optional<long>(), [](Display* display, Window target) {
    std::optional<long> height;
    XSizeHints hints{};
    long supplied = 0;
    // Without the PMinSize flag min_height holds no hint, so the result stays empty instead of 0.
    if (XGetWMNormalHints(display, target, &hints, &supplied) && (hints.flags & PMinSize)) {
      height = hints.min_height;
    }
    return height;
  });
}

bool send_configure_notify_by_title(const std::string& title) {
  return on_shown_window(title, false, [](Display* display, Window target) {
    XWindowAttributes attributes{};
    Window child = 0;
    int root_x = 0, root_y = 0;
    // The window's own x and y are relative to its parent, perhaps a frame, so its origin is
    // translated to the root. At (0, 24) in a borderless frame at (100, 200) it gives (100, 224).
    if (!XGetWindowAttributes(display, target, &attributes) ||
        !XTranslateCoordinates(display, target, attributes.root, 0, 0, &root_x, &root_y, &child)) {
      return false;
    }
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.event = target;
    event.xconfigure.window = target;
    event.xconfigure.x = root_x;
    event.xconfigure.y = root_y;
    event.xconfigure.width = attributes.width;
    event.xconfigure.height = attributes.height;
    XSendEvent(display, target, False, StructureNotifyMask, &event);
    XSync(display, False);
    return true;
  });
}

bool window_manager_caught_up(std::chrono::seconds patience) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Window root = DefaultRootWindow(display);
  const Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XEvent request;
  std::memset(&request, 0, sizeof request);
  request.xclient.type = ClientMessage;
  request.xclient.window = probe;
  request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  // Window managers listen on the root through these two masks, so the request goes there and
  // names the probe in its window field.
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XSync(display, False);
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool answered = false;
  // Polls without a pause, each pass being a round trip to the server. With no window manager to
  // answer, it ends at the deadline with false.
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // An absent property still returns Success, but with type None, so the type test is what tells
    // an answer from silence.
    answered = XGetWindowProperty(display, probe, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                                  &after, &data) == Success &&
               type == XA_CARDINAL;
    if (data) XFree(data);
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
  return answered;
}

}  // namespace velquin::shell::testing
