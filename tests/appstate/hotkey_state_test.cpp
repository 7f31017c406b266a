/*
 * Checks how a shortcut and mode become the shared key name and hold flag, at construction and on
 * later changes, including when the name's lock is poisoned.
 */
#include "appstate/hotkey_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velquin {
namespace {

TEST(HotkeyState, FollowsTheRecordsShortcutAndMode) {
  HotkeyState state("altgr", "toggle");
  EXPECT_EQ(**state.key_name.lock(), "AltGr");
  EXPECT_FALSE(state.hold.load());

  // Copies the pointer; the guard ends with this statement, so the update below can lock.
  auto held_by_a_reader = *state.key_name.lock();
  // Mode matching is case-sensitive: "Toggle" is not "toggle", so hold is set.
  apply_hotkey_settings(state, "F8", "Toggle");
  EXPECT_EQ(**state.key_name.lock(), "F8");
  EXPECT_TRUE(state.hold.load());
  EXPECT_EQ(*held_by_a_reader, "AltGr") << "the name is replaced whole, never edited in place";
}

TEST(HotkeyState, PoisonedNameStaysButHoldFlagIsStillStored) {
  HotkeyState state("F8", "push-to-talk");
  try {
    // Unwinding destroys the guard while the exception is in flight, which poisons the lock.
    auto guard = state.key_name.lock();
    throw std::runtime_error("listener failed");
  } catch (const std::runtime_error&) {
  }
  apply_hotkey_settings(state, "MetaRight", "toggle");
  EXPECT_EQ(**state.key_name.lock(), "F8");
  EXPECT_FALSE(state.hold.load());
}

}  // namespace
}  // namespace velquin
