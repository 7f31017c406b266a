#pragma once
// The capsule: the "overlay" window that tells the user what the dictation is
// doing. Showing sends the page its state and places the window under the
// pointer; every notice schedules its own hide.
//
// A hide belongs to the capsule it was scheduled for: when the capsule has
// been shown again since, the hide leaves the window and the page alone (it
// still refreshes the status line), so a new recording's capsule is not
// hidden by the previous result's timer.
//
// Threading: `show_overlay_state`, `hide_overlay` and `schedule_hide_overlay`
// run on the main thread; `emit_overlay_state` on any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "appstate/app_handle.h"

namespace velquin {

inline constexpr const char* kOverlayStateEvent = "overlay-state";

// Hide delays of the callers, in milliseconds.
inline constexpr std::uint64_t kHideNothingHeardMs = 2400;
inline constexpr std::uint64_t kHideErrorMs = 4200;
inline constexpr std::uint64_t kHideKeyNoticeMs = 5000;
inline constexpr std::uint64_t kHideDeliveredMs = 5200;

// The `overlay-state` payload: "recording", "transcribing", "success" or
// "idle"; the caption; "pasted" or "copied" after a delivered dictation.
struct OverlayState {
  std::string state;
  std::string text;
  std::optional<std::string> delivery;

  // {"state", "text"[, "delivery"]}, in that order.
  nlohmann::ordered_json to_json() const;
};

void emit_overlay_state(AppHandle& app, const OverlayState& payload);

// Sends the state to the page and, when `force` is set or the `show_overlay`
// setting is on, places the capsule on the monitor under the pointer, its
// body clear of Velquin's own windows on screen where it can be, and shows
// it without taking the keyboard focus.
void show_overlay_state(AppHandle& app, const std::string& state, const std::string& text,
                        bool force, std::optional<std::string> delivery = std::nullopt);

// Returns at once; after `delay_ms` the capsule is hidden (unless shown again
// meanwhile), the page gets "idle" and the status line is refreshed.
void schedule_hide_overlay(AppHandle& app, std::uint64_t delay_ms);

// The timer half: sleeps the delay (at most 946,080,000 s) on the runtime,
// then posts the hide to the main thread. `shown` is the capsule the hide
// belongs to.
void hide_overlay_task(AppHandle& app, std::uint64_t delay_ms, std::uint64_t shown);

// Hides the capsule, sends "idle" with an empty text, refreshes the status
// (through the handle: the status shows its own notices in the capsule).
void hide_overlay(AppHandle& app);

}  // namespace velquin
