/*
 * Gathers what the setup page shows into one record and writes it as JSON. The settings are copied
 * under their lock and the checks on settings work from that copy; the installed models are
 * refreshed before the catalogue is marked and a model is picked. Permissions are read once, and
 * the same snapshot feeds the repair flag, the paste flag and the readiness that decides
 * recording, listener and tray label.
 */
#include "setup/setup_status.h"

#include <algorithm>

#include "catalog/data_dirs.h"
#include "engine/catalog_reply.h"
#include "engine/hardware.h"
#include "engine/model_choice.h"
#include "engine/recommendation.h"
#include "setup/permission_json.h"
#include "status/status.h"
#include "util/locked.h"
#include "util/text.h"

namespace velquin {

namespace {

// The tiny models are too weak to offer; they stay usable when chosen.
bool too_small_to_offer(std::string_view filename) {
  return filename == "ggml-tiny.bin" || filename == "ggml-tiny.en.bin";
}

// An installed model the way the engine would fall back to one: the tier's
// model for the language first, then the language's fallback files.
std::optional<std::string> installed_fallback(const std::string& language, bool limited) {
  // The tier matters only for this first try; the fallback files depend on the language alone, and
  // the first one installed wins.
  const std::string normalized = normalize_language(language);
  if (std::optional<ModelInfo> info = find_model_info(recommended_model_id(normalized, limited));
      info && !too_small_to_offer(info->filename) && is_model_downloaded(info->filename)) {
    return info->filename;
  }
  for (const std::string& file : fallback_files(normalized)) {
    if (!too_small_to_offer(file) && is_model_downloaded(file)) return file;
  }
  return std::nullopt;
}

// Spares the user a download: when the recommended model is not installed but a usable fallback
// is, the fallback is offered. The recommendation follows the engine's language, the fallback
// search the settings' language.
ModelInfo model_to_offer(const AppState& state, const AppConfig& config, bool limited,
                         const std::vector<ModelInfo>& models) {
  ModelInfo recommended = recommended_model(effective_language(state.engine));
  if (recommended.is_downloaded) return recommended;
  const std::optional<std::string> found = installed_fallback(effective_config_language(config), limited);
  if (!found) return recommended;
  auto entry = std::find_if(models.begin(), models.end(),
                            [&](const ModelInfo& model) { return model.filename == *found; });
  // A file outside the catalogue list has no entry to show, so the recommendation stands.
  if (entry == models.end()) return recommended;
  ModelInfo offered = *entry;
  // The file was just found on the disk, so the copy says so whatever mark the list carried.
  offered.is_downloaded = true;
  return offered;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Before setup is complete there is nothing to repair. Afterwards, a required permission that is
// denied or undetermined asks for repair unless the user skipped it: "accessibility", required and
// denied, gives true, but false once its id is in skipped_permissions.
bool needs_repair(const AppConfig& config, const std::vector<PermissionStatus>& permissions) {
  if (!config.onboarding_complete) return false;
  return std::any_of(permissions.begin(), permissions.end(), [&](const PermissionStatus& entry) {
    const bool missing = entry.state == PermissionState::denied ||
                         entry.state == PermissionState::not_determined;
    return entry.required && missing && !listed(config.skipped_permissions, entry.id);
  });
}

bool pasting_allowed(const std::vector<PermissionStatus>& permissions) {
  for (const PermissionStatus& entry : permissions) {
    if (entry.id == "accessibility") {
      return entry.state == PermissionState::granted ||
             entry.state == PermissionState::not_required;
    }
  }
  // A snapshot with no "accessibility" entry does not hold pasting back.
  return true;
}

// Two kinds of absence: nullopt when no model path resolves, which becomes null in the JSON, and
// an empty string when a model resolves but its name is not valid UTF-8.
std::optional<std::string> active_model_filename(const AppState& state) {
  Result<std::filesystem::path> path = resolve_model_path(state.engine);
  if (!path) return std::nullopt;
  const std::string name = path->filename().string();
  // The page reads the name as JSON text, which must be UTF-8.
  return text::is_valid_utf8(name) ? name : std::string();
}

}  // namespace

// A poisoned settings lock is the one failure reported as an error; a missing model or permission
// shows up in the fields instead.
Result<SetupStatus> build_setup_status(const AppState& state) {
  SetupStatus status;
  {
    // The inner block frees the lock before the model scan and permission queries, so they do not
    // hold up a settings change. One made meanwhile does not reach this copy.
    auto stored = state.config->lock();
    if (!stored) return make_error(std::string("Erro ao obter configuração: ") + kPoisonedLockText);
    status.config = *stored;
  }
  const AppConfig& config = status.config;
  // A stale list is rebuilt now, adopting models found on the disk before
  // the tests below look for them.
  (void)installed_models();
  const bool limited = is_limited_hardware();

  status.models = marked_model_catalog();
  status.recommended = model_to_offer(state, config, limited, status.models);
  status.permissions = permission_snapshot();
  status.onboarding_complete = config.onboarding_complete;
  status.repair = needs_repair(config, status.permissions);
  status.can_paste = pasting_allowed(status.permissions);

  const Readiness ready = readiness(state, config, status.permissions);
  status.model_ready = ready.model_state == ModelState::valid;
  status.listener_running = ready.key_state == KeyState::registered;
  // The listener is left out on purpose of the test: with no key registered, listener_running is
  // false while can_record may still be true.
  status.can_record = ready.onboarding_complete && ready.microphone_ok && status.model_ready;
  status.tray_label = status_title(dictation_status(ready));

  status.device_tier = limited ? "limited" : "capable";
  status.active_model_filename = active_model_filename(state);
  return status;
}

json::Json setup_status_json(const SetupStatus& status) {
  json::Json models = json::Json::array();
  for (const ModelInfo& model : status.models) models.push_back(model_info_json(model));
  json::Json object = json::Json::object();
  object["onboarding_complete"] = status.onboarding_complete;
  object["repair"] = status.repair;
  // build_setup_status does not set this field, so a record from there carries the default of
  // SetupStatus.
  object["platform"] = status.platform;
  object["device_tier"] = status.device_tier;
  object["permissions"] = permission_list_json(status.permissions);
  object["config"] = config_to_json(status.config);
  object["recommended"] = model_info_json(status.recommended);
  object["models"] = std::move(models);
  object["model_ready"] = status.model_ready;
  object["active_model_filename"] = status.active_model_filename
                                        ? json::Json(*status.active_model_filename)
                                        : json::Json(nullptr);
  object["listener_running"] = status.listener_running;
  object["can_record"] = status.can_record;
  object["can_paste"] = status.can_paste;
  object["tray_label"] = status.tray_label;
  return object;
}

}  // namespace velquin
