#pragma once
// The settings record as the pages read and change it: get_config and
// update_config, and the refresh of the record's derived copies that every
// writer of the record runs.
//
// Threading: main thread (the dispatcher). Each takes the settings lock
// itself; update_config holds it while it merges, refreshes the copies and
// writes config.json, so two changes never interleave their writes. Lock
// order: the settings record, then one engine cell or the key name at a time.

#include <functional>

#include "appstate/app_state.h"
#include "settings/config.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace velquin::commands {

// The stored record (keys in declaration order), or "Erro ao obter
// configuração: {}" when the settings lock is poisoned.
Result<json::Json> get_config(AppState& state);

// Merges `incoming` into the stored record (normalize_config), refreshes the
// derived copies and saves. Errors: "Erro ao acessar configuração: {}" for a
// poisoned lock and "Erro ao salvar: {}" for a record too large to read back
// (nothing changed either way), "Erro ao salvar: {}" when config.json cannot
// be written (the running application keeps the new values).
Result<void> update_config(AppState& state, const AppConfig& incoming);

// The engine's language, preferred-model and auto-detect cells and the
// dictation key's name and mode, from the stored record, in that order. The
// caller holds the settings lock.
void refresh_derived_copies(AppState& state, const AppConfig& stored);

// What a change whose write to config.json fails leaves running.
enum class FailedWrite {
  keeps_change,  // the new values, until the next successful save writes them
  puts_back,     // the record and copies as they were, so the caller can retry
};

// The one way the commands change the record: under the settings lock,
// `change` edits a copy of it; a copy too large to be read back from
// config.json is refused ("Erro ao salvar: the settings would take …")
// before it replaces the stored record or its derived copies, so the next
// ordinary change saves. Otherwise the copy is stored, the derived copies are
// refreshed and the record saved. Errors: "Erro ao acessar configuração: {}"
// for a poisoned lock (nothing changed), "Erro ao salvar: {}".
Result<void> change_settings(AppState& state, const std::function<void(AppConfig&)>& change,
                             FailedWrite on_failed_write);

}  // namespace velquin::commands
