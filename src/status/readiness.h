#pragma once
// The three permissions a dictation needs (microphone, Input Monitoring to see
// the dictation key, Accessibility to paste), read fresh each time, and the
// verdict on whether a dictation can start now.
//
// Threading: every function may be called from any thread; none keeps state.
// `readiness` reads the AppState atomics and runs the model checks, which may
// scan the disk (a stale installed-model list starts a full local scan).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appstate/app_state.h"
#include "settings/config.h"
#include "util/result.h"

namespace velquin {

enum class PermissionState : std::uint8_t {
  granted = 0,
  denied = 1,
  not_determined = 2,
  not_required = 3,
};

struct PermissionStatus {
  std::string id;  // "microphone", "input_monitoring" or "accessibility"
  bool required = true;
  PermissionState state = PermissionState::not_determined;

  bool operator==(const PermissionStatus&) const = default;
};

// Always microphone, input_monitoring, accessibility, in that order. Input
// Monitoring and Accessibility never read as denied: a refusal looks like a
// question not yet asked.
std::vector<PermissionStatus> permission_snapshot();

// Whether a listen-only key-down tap can be created right now.
bool input_monitoring_probe();

enum class ModelState : std::uint8_t { missing = 0, invalid = 1, valid = 2 };
enum class KeyState : std::uint8_t { none = 0, registering = 1, registered = 2 };

struct Readiness {
  bool onboarding_complete = false;
  bool microphone_ok = false;
  bool input_monitoring_skipped = false;
  bool recording = false;
  ModelState model_state = ModelState::missing;
  KeyState key_state = KeyState::none;

  bool operator==(const Readiness&) const = default;
};

// `config` is a copy made under the settings lock; no lock is taken here.
Readiness readiness(const AppState& state, const AppConfig& config,
                    const std::vector<PermissionStatus>& permissions);

// The state byte of a fresh snapshot's microphone entry (3 without one).
std::uint8_t microphone_status();

// Fails with "Permissão desconhecida." for an id other than the three, or
// "Não foi possível abrir os Ajustes do Sistema: {}" when the pane cannot be
// opened (always so on Linux, which has no privacy panes). Logs nothing.
Result<void> open_privacy_settings(std::string_view id);

}  // namespace velquin
