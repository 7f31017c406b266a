#pragma once
// The dictation key, watched anywhere on the desktop by a listen-only event
// tap on a thread of its own. The tap callback recognises the configured key,
// runs the hold (push-to-talk) or toggle state machine, and asks for a
// dictation start or stop through callbacks that only post work to the main
// thread. In the first-run key test the key only reports `hotkey-probe`.
//
// A key's own press and release decide its state: for the modifier keys the
// tap's side-specific flag bit of that key is looked at, so releasing one of
// two twin keys (both Option keys, or right Control while left Control is
// held) is a release even though the group's bit stays set.
//
// In toggle mode the key's belief that it started a dictation goes stale when
// that dictation is stopped from the menu or its start is refused, so a press
// that would ask for a stop while nothing is recording asks for a start.
//
// Threading: `hotkey_listener` is a thread body; `hotkey_event` runs on that
// thread. The key name and mode are read at every event, so a changed
// setting takes effect at the next key event. `dispatch_dictation_action`,
// `on_hotkey_*` may be called from any thread; `emit_hotkey_probe` and
// `set_hotkey_observe` run on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appstate/app_handle.h"
#include "appstate/hotkey_state.h"
#include "platform/event_tap.h"
#include "util/locked.h"

namespace velquin {

inline constexpr const char* kHotkeyProbeEvent = "hotkey-probe";

// What a new listener thread is handed. `ready` tells whether the tap was
// registered (true) or the listener failed to register or has ended (false).
struct HotkeyCallbacks {
  std::function<void()> start;
  std::function<void()> stop;
  std::function<void()> probe;
  std::function<void(bool)> ready;
};

// The key codes a key name answers to; empty for an unknown name.
std::vector<std::int64_t> hotkey_codes(const std::string& key_name);

// One listener thread's own state, shared only with its tap callback.
struct ListenerContext {
  std::shared_ptr<HotkeyState> hotkey;
  std::shared_ptr<std::atomic<bool>> probe_mode;
  // The application's recording flag, only read here.
  std::shared_ptr<const std::atomic<bool>> recording;
  HotkeyCallbacks callbacks;

  std::atomic<platform::EventTap*> tap{nullptr};
  Locked<std::string> last_key_name;
  // The configured key is held.
  std::atomic<bool> key_down{false};
  // The key asked for a start it has not yet followed with a stop.
  std::atomic<bool> started{false};
};

// The tap callback for one event.
void hotkey_event(ListenerContext& context, platform::TapEventType type,
                  const platform::TapEvent& event);

// The thread body; returns when its run loop ends (or at once when no tap can
// be made).
void hotkey_listener(std::shared_ptr<HotkeyState> hotkey,
                     std::shared_ptr<std::atomic<bool>> probe_mode,
                     std::shared_ptr<const std::atomic<bool>> recording,
                     HotkeyCallbacks callbacks);

// The running listener's run loop, null while none runs.
std::shared_ptr<platform::RunLoop> listener_run_loop();

// Posts the dictation action (1 start, 0 stop) to the main thread.
void dispatch_dictation_action(AppHandle& app, std::uint8_t action);
void on_hotkey_start(AppHandle& app);
void on_hotkey_stop(AppHandle& app);
void on_hotkey_probe(AppHandle& app);
void emit_hotkey_probe(AppHandle& app);

// The body of the `set_hotkey_observe` command: the key test on or off.
void set_hotkey_observe(AppState& state, bool on);

}  // namespace velquin
