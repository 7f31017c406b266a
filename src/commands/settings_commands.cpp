/*
 * Keeps every access to the settings record behind its lock. A change is made on a copy, checked,
 * swapped in, passed on to the engine and the key, and then saved, all under one lock guard.
 * update_config is that same path with a merge as its change.
 */
#include "commands/settings_commands.h"

#include <string>
#include <utility>

#include "appstate/hotkey_state.h"
#include "engine/speech_engine.h"
#include "util/locked.h"
#include "util/logging.h"

namespace velquin::commands {

Result<json::Json> get_config(AppState& state) {
  AppConfig copy;
  {
    // The lock covers the copy alone; the JSON is built after the inner block has released it.
    auto stored = state.config->lock();
    if (!stored) return make_error(std::string("Erro ao obter configuração: ") + kPoisonedLockText);
    copy = *stored;
  }
  return config_to_json(copy);
}

void refresh_derived_copies(AppState& state, const AppConfig& stored) {
  set_engine_language(state.engine, stored.language);
  set_engine_preferred_model(state.engine, stored.preferred_model_id);
  set_engine_auto_detect(state.engine, config_auto_detect(stored));
  apply_hotkey_settings(*state.hotkey, stored.shortcut, stored.mode);
}

Result<void> change_settings(AppState& state, const std::function<void(AppConfig&)>& change,
                             FailedWrite on_failed_write) {
  auto stored = state.config->lock();
  if (!stored) return make_error(std::string("Erro ao acessar configuração: ") + kPoisonedLockText);
  AppConfig changed = *stored;
  change(changed);
  if (auto fits = check_config_fits(changed); !fits) {
    return make_error("Erro ao salvar: " + fits.error());
  }
  // The old record is kept here because a failed save may have to restore it.
  AppConfig before = std::exchange(*stored, std::move(changed));
  // The copies change before the write, so the new values are already in use if the save then
  // fails.
  refresh_derived_copies(state, *stored);
  if (auto saved = save_config(*stored); !saved) {
    // Restoring the record alone would leave the engine and the key on the refused values, so the
    // copies are refreshed a second time. With keeps_change the caller still gets the error,
    // although the new values stay in force.
    if (on_failed_write == FailedWrite::puts_back) {
      *stored = std::move(before);
      refresh_derived_copies(state, *stored);
    }
    return make_error("Erro ao salvar: " + saved.error());
  }
  return ok_result();
}

Result<void> update_config(AppState& state, const AppConfig& incoming) {
  auto saved = change_settings(
      state, [&incoming](AppConfig& stored) { normalize_config(stored, incoming); },
      FailedWrite::keeps_change);
  if (!saved) return saved;
  logging::lib()->info("Configuração atualizada com sucesso.");
  return ok_result();
}

}  // namespace velquin::commands
