#pragma once
// Which speech model a dictation uses: the language forms the choice depends
// on and the process-wide installed-model list (reused while at most 29 whole
// seconds old), which the local model scan fills. Whether one model on disk is
// usable is catalog/model_files.h's.
//
// Threading: every function may be called from any thread; none holds two
// locks at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "util/result.h"

namespace velquin {

struct SpeechEngine;

// The catalogue entry whose model_id equals `model_id` byte for byte.
std::optional<ModelInfo> find_model_info(std::string_view model_id);

// "en", "multi" or "pt" for a language text: "en", "en_US", "english" give
// "en"; "multi", "multilingual" give "multi"; everything else gives "pt".
std::string normalize_language(std::string_view language);

// "multi" when auto-detect is on or the language cell is "multi", else the
// language cell.
std::string effective_language(const SpeechEngine& engine);

// The fallback file and package names for the language's normalised form, in
// the order they are tried.
std::vector<std::string> fallback_files(std::string_view language);

// The catalogue file names installed in the models directory, from a cache
// reused while at most 29 whole seconds old. A refresh runs the local model
// scan (models/local_scan.h) on the calling thread, which first adopts the
// models it finds elsewhere on the disk; the live-preview model is never
// listed.
std::vector<std::string> installed_models();

// The model file or package for a final transcription: the preferred model,
// the recommended one, then the fallbacks. Error: "Modelo de voz não
// encontrado. Baixe-o em Ajustes.".
Result<std::filesystem::path> resolve_model_path(const SpeechEngine& engine);

}  // namespace velquin
