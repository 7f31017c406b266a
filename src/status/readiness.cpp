/*
 * Turns the current permissions, model file and listener flags into status values that callers can
 * read. permission_snapshot queries the system afresh on each call, while readiness takes such a
 * list as an argument and combines it with the config and the atomics in AppState. The ids
 * "microphone", "input_monitoring" and "accessibility" link the functions, so a renamed id must
 * change everywhere it is compared.
 */
#include "status/readiness.h"

#include <algorithm>

#include "catalog/model_files.h"
#include "engine/model_choice.h"
#include "platform/permissions.h"
#include "velquin_mic.h"

namespace velquin {

bool input_monitoring_probe() { return platform::permissions()->can_create_listen_tap(); }

std::vector<PermissionStatus> permission_snapshot() {
  const std::int32_t microphone = velquin_mic_authorization();
  // Any value other than granted or denied, including an unexpected one, ends up as
  // not_determined.
  const PermissionState microphone_state = microphone == VELQUIN_MIC_GRANTED ? PermissionState::granted
                                           : microphone == VELQUIN_MIC_DENIED
                                               ? PermissionState::denied
                                               : PermissionState::not_determined;

  auto layer = platform::permissions();
  // Both checks must pass; when listen access is absent, && short-circuits and no tap probe is
  // made.
  const bool listening = layer->listen_event_access() && input_monitoring_probe();
  const bool trusted = layer->accessibility_trusted();

  // The last two entries come from plain booleans, which cannot tell a refusal from a question not
  // yet asked, so they never report denied.
  return {
      {"microphone", true, microphone_state},
      {"input_monitoring", true,
       listening ? PermissionState::granted : PermissionState::not_determined},
      {"accessibility", true, trusted ? PermissionState::granted : PermissionState::not_determined},
  };
}

namespace {

// Resolution comes first because validation needs a path: no path gives missing, a path that fails
// validation gives invalid.
ModelState model_state_of(const SpeechEngine& engine) {
  Result<std::filesystem::path> path = resolve_model_path(engine);
  if (!path) return ModelState::missing;
  if (!validate_model_file(*path)) return ModelState::invalid;
  return ModelState::valid;
}

}  // namespace

Readiness readiness(const AppState& state, const AppConfig& config,
                    const std::vector<PermissionStatus>& permissions) {
  Readiness verdict;
  verdict.onboarding_complete = config.onboarding_complete;
  auto microphone = std::find_if(permissions.begin(), permissions.end(),
                                 [](const PermissionStatus& p) { return p.id == "microphone"; });
  // A list without a microphone entry counts as not ok.
  verdict.microphone_ok = microphone != permissions.end() &&
                          (microphone->state == PermissionState::granted ||
                           microphone->state == PermissionState::not_required);
  verdict.input_monitoring_skipped =
      std::find(config.skipped_permissions.begin(), config.skipped_permissions.end(),
                "input_monitoring") != config.skipped_permissions.end();
  verdict.recording = state.is_recording->load();
  verdict.model_state = model_state_of(state.engine);
  // Registered wins over an active listener; if neither flag is set, key_state keeps its default
  // from Readiness.
  if (state.key_registered->load()) {
    verdict.key_state = KeyState::registered;
  } else if (state.listener_active->load()) {
    verdict.key_state = KeyState::registering;
  }
  return verdict;
}

// Takes a full snapshot, so it also runs the input monitoring and accessibility checks.
std::uint8_t microphone_status() {
  for (const PermissionStatus& entry : permission_snapshot()) {
    if (entry.id == "microphone") return static_cast<std::uint8_t>(entry.state);
  }
  return static_cast<std::uint8_t>(PermissionState::not_required);
}

Result<void> open_privacy_settings(std::string_view id) {
  const char* anchor = id == "microphone"         ? "Privacy_Microphone"
                       : id == "input_monitoring" ? "Privacy_ListenEvent"
                       : id == "accessibility"    ? "Privacy_Accessibility"
                                                  : nullptr;
  // Unknown ids stop here, before any platform call.
  if (!anchor) return make_error("Permissão desconhecida.");
  const std::string address =
      std::string("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?") +
      anchor;
  Result<void> opened = platform::permissions()->open_privacy_pane(address);
  if (!opened) return make_error("Não foi possível abrir os Ajustes do Sistema: " + opened.error());
  return ok_result();
}

}  // namespace velquin
