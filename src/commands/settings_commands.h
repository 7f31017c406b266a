#pragma once
// The settings record as the pages read and change it: get_config and
// update_config, and the refresh of the record's derived copies that every
// writer of the record runs.
//
// Threading: main thread (the dispatcher). Each takes the settings lock
// itself; update_config holds it while it merges, refreshes the copies and
// writes config.json, so two changes never interleave their writes. Lock
// order: the settings record, then one engine cell or the key name at a time.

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
// poisoned lock (nothing changed), "Erro ao salvar: {}" when config.json
// cannot be written (the running application keeps the new values).
Result<void> update_config(AppState& state, const AppConfig& incoming);

// The engine's language, preferred-model and auto-detect cells and the
// dictation key's name and mode, from the stored record, in that order. The
// caller holds the settings lock.
void refresh_derived_copies(AppState& state, const AppConfig& stored);

}  // namespace velquin::commands
