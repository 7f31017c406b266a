/*
 * Turns shortcut and mode texts into the listener's key name and hold flag, at construction and on
 * later changes.
 */
#include "appstate/hotkey_state.h"

#include "settings/config.h"

namespace velquin {

HotkeyState::HotkeyState(std::string_view shortcut, std::string_view mode)
    : key_name(std::make_shared<const std::string>(normalize_shortcut(shortcut))),
      hold(is_hold_mode(mode)) {}

void apply_hotkey_settings(HotkeyState& state, std::string_view shortcut, std::string_view mode) {
  if (auto name = state.key_name.lock()) {
    *name = std::make_shared<const std::string>(normalize_shortcut(shortcut));
  }
  // Stored after the name's lock is released, so a reader can briefly pair the new name with the
  // old mode.
  state.hold.store(is_hold_mode(mode), std::memory_order_seq_cst);
}

}  // namespace velquin
