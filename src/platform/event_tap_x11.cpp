// The X11 tap: XInput2 raw key events on the root window, on a display
// connection of the tap's own, read on the thread that runs the run loop.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>

#include "platform/event_tap.h"

// X11's macros (None, Bool, ...) come last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace velquin::platform {

namespace {

// The key a user of each name presses: the right Alt key is AltGr on most
// layouts (ISO_Level3_Shift or Mode_switch there, Alt_R on US), the right
// Super or Meta key stands for the right Command key. The left Alt key is the
// window manager's (Alt+Tab, Alt+F4); as the left Option key it would dictate
// at every window switch, so it is an ordinary key here and adds no flag to
// the keys pressed with it.
std::int64_t mac_code_of(KeySym keysym) {
  switch (keysym) {
    case XK_F8: return keycode::f8;
    case XK_Control_L: return keycode::left_control;
    case XK_Control_R: return keycode::right_control;
    case XK_Shift_L: return keycode::left_shift;
    case XK_Shift_R: return keycode::right_shift;
    case XK_Caps_Lock: return keycode::caps_lock;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch: return keycode::right_option;
    case XK_Super_L:
    case XK_Meta_L: return keycode::left_command;
    case XK_Super_R:
    case XK_Meta_R: return keycode::right_command;
    default: return keycode::other;
  }
}

bool is_modifier(std::int64_t code) { return group_flag_of(code) != 0; }

class X11Tap;

class X11RunLoop final : public RunLoop {
 public:
  X11RunLoop(X11Tap& tap, int wake) : tap_(tap), wake_(wake) {}
  ~X11RunLoop() override { close(wake_); }

  void run() override;

  void stop() override {
    stopped_.store(true);
    const std::uint64_t one = 1;
    // A full counter already wakes the loop.
    [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
  }

 private:
  X11Tap& tap_;
  int wake_;
  std::atomic<bool> stopped_{false};
};

class X11Tap final : public EventTap {
 public:
  X11Tap(::Display* display, int xi_opcode, std::uint64_t mask, EventTap::Callback callback)
      : display_(display), xi_opcode_(xi_opcode), mask_(mask), callback_(std::move(callback)) {}
  ~X11Tap() override { XCloseDisplay(display_); }

  void set_enabled(bool enabled) override { enabled_.store(enabled); }

  std::shared_ptr<RunLoop> create_run_loop() override {
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    return std::make_shared<X11RunLoop>(*this, wake);
  }

  // Handles what the connection has buffered.
  void drain() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) continue;
      if (!XGetEventData(display_, &event.xcookie)) continue;
      const int type = event.xcookie.evtype;
      if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        handle_key(raw->detail, type == XI_RawKeyPress, (raw->flags & XIKeyRepeat) != 0);
      }
      XFreeEventData(display_, &event.xcookie);
    }
  }

  int connection() const { return ConnectionNumber(display_); }

 private:
  void handle_key(int x_keycode, bool down, bool repeat_flag) {
    const KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(x_keycode), 0, 0);
    const std::int64_t code = mac_code_of(keysym);

    TapEvent event;
    event.keycode = code;
    TapEventType type;
    if (is_modifier(code)) {
      if (code == keycode::caps_lock) {
        if (!down) return;
        caps_lock_ = !caps_lock_;
      } else if (down) {
        // Modifiers do not repeat: a second press of a held key changes nothing.
        if (!held_modifiers_.emplace(x_keycode, code).second) return;
      } else if (held_modifiers_.erase(x_keycode) == 0) {
        return;
      }
      type = TapEventType::flags_changed;
    } else {
      // The layout may have changed while a key was held; repeats are
      // recognised by the key still being down.
      const bool was_down = held_keys_.count(x_keycode) > 0;
      if (down) {
        held_keys_.insert(x_keycode);
        event.autorepeat = (was_down || repeat_flag) ? 1 : 0;
      } else {
        held_keys_.erase(x_keycode);
      }
      type = down ? TapEventType::key_down : TapEventType::key_up;
    }
    event.flags = current_flags();

    if (!enabled_.load()) return;
    if (!(mask_ & (1ull << static_cast<std::uint32_t>(type)))) return;
    callback_(type, event);
  }

  std::uint64_t current_flags() const {
    std::uint64_t flags = caps_lock_ ? flag::alpha_shift : 0;
    for (const auto& [x_keycode, code] : held_modifiers_) {
      flags |= device_flag_of(code) | group_flag_of(code);
    }
    return flags;
  }

  ::Display* display_;
  int xi_opcode_;
  std::uint64_t mask_;
  EventTap::Callback callback_;
  std::atomic<bool> enabled_{false};
  // X keycode to the Mac code it was pressed as, so a release matches its press.
  std::map<int, std::int64_t> held_modifiers_;
  std::set<int> held_keys_;
  bool caps_lock_ = false;
};

void X11RunLoop::run() {
  while (!stopped_.load()) {
    tap_.drain();
    pollfd fds[2] = {{tap_.connection(), POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
  }
}

class X11EventTaps final : public EventTaps {
 public:
  std::unique_ptr<EventTap> create_listen_tap(std::uint64_t mask,
                                              EventTap::Callback callback) override {
    ::Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 1;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || major < 2) {
      XCloseDisplay(display);
      return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // Master devices only: each key arrives once, whichever keyboard (XTest's
    // included) sent it.
    XIEventMask selection{XIAllMasterDevices, sizeof bits, bits};
    if (XISelectEvents(display, DefaultRootWindow(display), &selection, 1) != Success) {
      XCloseDisplay(display);
      return nullptr;
    }
    XSync(display, False);
    return std::make_unique<X11Tap>(display, opcode, mask, std::move(callback));
  }
};

}  // namespace

std::shared_ptr<EventTaps> make_x11_event_taps() { return std::make_shared<X11EventTaps>(); }

}  // namespace velquin::platform
