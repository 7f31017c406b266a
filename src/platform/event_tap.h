#pragma once
// A listen-only keyboard event tap: key-down, key-up and modifier-change
// events with the Mac's virtual key codes and modifier flag bits, delivered on
// the thread that runs the tap's run loop. Keys are only seen, never changed
// or swallowed.
//
// Linux: XInput2 raw key events on the root window of the display named by
// DISPLAY (XTest presses arrive there too), translated through the keyboard
// layout's keysyms. Raw events carry no modifier state, so the tap keeps the
// held modifier keys itself and reports, like the Mac, both the side-specific
// bit of each held modifier key and the bit of its group. Only the right Alt
// key (AltGr) is an Option key; the left Alt key, the window manager's, comes
// as an ordinary key with keycode::other.
//
// Threading
// - A tap and its run loop are made and run on one thread (the listener
//   thread); the callback runs there, inside RunLoop::run.
// - RunLoop::stop may be called from any thread, before, during or after
//   run(); a stopped run loop's run() returns at once.

#include <cstdint>
#include <functional>
#include <memory>

namespace velquin::platform {

// The event types a tap reports, with the Mac's numbers.
enum class TapEventType : std::uint32_t {
  key_down = 10,
  key_up = 11,
  flags_changed = 12,
  disabled_by_timeout = 0xFFFFFFFE,
  disabled_by_user_input = 0xFFFFFFFF,
};

// Event masks: 1 << type.
inline constexpr std::uint64_t kKeyDownMask = 1ull << 10;
inline constexpr std::uint64_t kKeyUpMask = 1ull << 11;
inline constexpr std::uint64_t kFlagsChangedMask = 1ull << 12;

// Virtual key codes of the keys the application cares about. Keys without a
// code of their own here are reported as kOtherKey.
namespace keycode {
inline constexpr std::int64_t right_command = 54;
inline constexpr std::int64_t left_command = 55;
inline constexpr std::int64_t left_shift = 56;
inline constexpr std::int64_t caps_lock = 57;
inline constexpr std::int64_t left_option = 58;
inline constexpr std::int64_t left_control = 59;
inline constexpr std::int64_t right_shift = 60;
inline constexpr std::int64_t right_option = 61;
inline constexpr std::int64_t right_control = 62;
inline constexpr std::int64_t f8 = 100;
inline constexpr std::int64_t other = 0xFF;
}  // namespace keycode

// Modifier flag bits: a group bit while any key of the group is held, and a
// side-specific bit for each held key.
namespace flag {
inline constexpr std::uint64_t alpha_shift = 1ull << 16;
inline constexpr std::uint64_t shift = 1ull << 17;
inline constexpr std::uint64_t control = 1ull << 18;
inline constexpr std::uint64_t alternate = 1ull << 19;
inline constexpr std::uint64_t command = 1ull << 20;
inline constexpr std::uint64_t left_control = 0x1;
inline constexpr std::uint64_t left_shift = 0x2;
inline constexpr std::uint64_t right_shift = 0x4;
inline constexpr std::uint64_t left_command = 0x8;
inline constexpr std::uint64_t right_command = 0x10;
inline constexpr std::uint64_t left_alternate = 0x20;
inline constexpr std::uint64_t right_alternate = 0x40;
inline constexpr std::uint64_t right_control = 0x2000;
}  // namespace flag

// The side-specific flag bit of a modifier key code; 0 for other keys.
std::uint64_t device_flag_of(std::int64_t code);
// The group flag bit of a modifier key code; 0 for other keys.
std::uint64_t group_flag_of(std::int64_t code);

struct TapEvent {
  std::int64_t keycode = keycode::other;
  // Non-zero for a key-down that the key's auto-repeat made.
  std::int64_t autorepeat = 0;
  std::uint64_t flags = 0;
};

class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Delivers the tap's events to its callback until stop().
  virtual void run() = 0;
  virtual void stop() = 0;
};

class EventTap {
 public:
  using Callback = std::function<void(TapEventType, const TapEvent&)>;
  // Invalidates the tap: no more events reach the callback.
  virtual ~EventTap() = default;
  // A disabled tap drops the events it sees.
  virtual void set_enabled(bool enabled) = 0;
  // The run loop that delivers this tap's events, or null when none can be
  // made. The tap must outlive it.
  virtual std::shared_ptr<RunLoop> create_run_loop() = 0;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // A listen-only tap for the event types in `mask`, or null when listening
  // is not possible (no display, no XInput2, not allowed).
  virtual std::unique_ptr<EventTap> create_listen_tap(std::uint64_t mask,
                                                      EventTap::Callback callback) = 0;
};

std::shared_ptr<EventTaps> make_x11_event_taps();

// Taps whose events tests inject. One tap at a time is expected; events go to
// the newest live tap.
class SimEventTaps final : public EventTaps {
 public:
  std::unique_ptr<EventTap> create_listen_tap(std::uint64_t mask,
                                              EventTap::Callback callback) override;

  // Failures to simulate.
  void set_tap_available(bool available);
  void set_run_loop_available(bool available);

  // Queues an event for the live tap; false when no tap exists. Events the
  // tap's mask leaves out are dropped, as are events of a disabled tap
  // (except the two disable notices).
  bool inject(TapEventType type, const TapEvent& event);
  // Blocks until every event injected so far has been handled.
  void await_idle();
  int taps_created() const;
  // Calls of set_enabled(true) on taps, the first enable included.
  int enables() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_ = make_shared_state();
  static std::shared_ptr<Shared> make_shared_state();
};

// The process's taps: X11 until a test installs others.
std::shared_ptr<EventTaps> event_taps();
// Null goes back to X11. Returns the one replaced.
std::shared_ptr<EventTaps> install_event_taps(std::shared_ptr<EventTaps> taps);

}  // namespace velquin::platform
