#pragma once
// The page commands that act on the models on the disk: the scan for models
// elsewhere, the check of one model and its deletion. Every name a page gives
// passes validate_model_filename before anything touches the disk.
//
// Threading: scan_for_models and verify_speech_model block for the whole scan
// or model load; run them on a command task's thread, never on the main
// thread. delete_model_file runs on the main thread and blocks it for the
// removal (a package is gigabytes of files).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "appstate/app_handle.h"
#include "util/result.h"

namespace velquin {

// Scans the built-in places, `custom_folder` (trimmed; ignored when blank)
// and the settings' model_scan_dirs, adopting what it finds; the models it
// reports are no longer marked as deleted. Then empties both model caches.
// Replies with the ScanReport's JSON. Error: "Falha na varredura de modelos: {}".
Result<nlohmann::ordered_json> scan_for_models(AppHandle& app,
                                               const std::optional<std::string>& custom_folder);

// Checks the model `filename` in the engine's models directory and, for a
// Whisper file, loads it into the final slot (unless it holds it already).
// Errors: "Nome de modelo inválido.", the texts of validate_model_file and of
// the preload, "Falha ao verificar o modelo: {}".
Result<void> verify_speech_model(AppHandle& app, const std::string& filename);

// Removes the model `filename` (a package directory, or a Whisper file) and
// its unfinished download from the models directory, remembers the deletion
// so the automatic refresh does not adopt the model again, and forgets its
// is-downloaded answer. A name not on the disk is no error. Errors: "Nome de
// modelo inválido.", "Erro ao excluir modelo: {}".
Result<void> delete_model_file(AppHandle& app, const std::string& filename);

}  // namespace velquin
