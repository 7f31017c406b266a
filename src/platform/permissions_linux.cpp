// Input Monitoring and Accessibility on X11: raw keyboard events come through
// XInput2 and synthetic keys through XTest, both open to every client of the
// display, so "allowed" means the extension is there.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "platform/permissions.h"

namespace velquin::platform {

namespace {

// A connection of its own for one probe: Xlib connections are not shared
// across threads here, and a probe may run on any thread.
class Connection {
 public:
  Connection() : display_(XOpenDisplay(nullptr)) {}
  ~Connection() {
    if (display_) XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ::Display* get() const { return display_; }

 private:
  ::Display* display_;
};

bool has_xinput2(::Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(display, &major, &minor) == Success && major >= 2;
}

bool has_xtest(::Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor);
}

class X11Permissions final : public Permissions {
 public:
  bool listen_event_access() override {
    Connection display;
    return display.get() && has_xinput2(display.get());
  }

  // X11 has nobody to ask.
  void request_listen_event_access() override {}

  bool can_create_listen_tap() override {
    Connection display;
    if (!display.get() || !has_xinput2(display.get())) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    const Window root = DefaultRootWindow(display.get());
    if (XISelectEvents(display.get(), root, &mask, 1) != Success) return false;
    XSync(display.get(), False);
    // The selection dies with the connection; nothing is ever read from it.
    return true;
  }

  bool accessibility_trusted() override {
    Connection display;
    return display.get() && has_xtest(display.get());
  }

  bool accessibility_trusted_with_prompt() override { return accessibility_trusted(); }

  Result<void> open_privacy_pane(const std::string& /*address*/) override {
    return make_error("this desktop has no privacy settings panes");
  }
};

}  // namespace

std::shared_ptr<Permissions> make_x11_permissions() { return std::make_shared<X11Permissions>(); }

}  // namespace velquin::platform
