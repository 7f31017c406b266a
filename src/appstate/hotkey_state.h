#pragma once
// The dictation key's name and mode, shared with the dictation-key listener.
//
// Threading: the key name is replaced whole under its own lock, so a reader
// keeps the text it copied; the hold flag is read without a lock by the
// listener thread.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "util/locked.h"

namespace velquin {

struct HotkeyState {
  // One of "AltGr", "F8", "MetaRight", "ControlRight".
  Locked<std::shared_ptr<const std::string>> key_name;
  // True for push-to-talk (hold the key), false for toggle.
  std::atomic<bool> hold{true};

  HotkeyState(std::string_view shortcut, std::string_view mode);
};

// Refreshes both fields from a settings record's shortcut and mode. With the
// key-name lock poisoned the name stays as it is; the hold flag is still set.
void apply_hotkey_settings(HotkeyState& state, std::string_view shortcut, std::string_view mode);

}  // namespace velquin
