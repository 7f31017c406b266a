/*
 * Decides which model file a dictation runs on. The engine's language cells are reduced to one
 * language, which then filters the preferred model, picks the recommended one and orders the
 * fallbacks; the first candidate present in the models directory wins. The installed list is
 * served from a cache and rebuilt by a scan when the cache has no fresh one.
 */
#include "engine/model_choice.h"

#include <algorithm>
#include <utility>

#include "catalog/data_dirs.h"
#include "catalog/model_files.h"
#include "engine/recommendation.h"
#include "engine/speech_engine.h"
#include "models/local_scan.h"
#include "util/logging.h"

namespace velquin {

namespace {

// The automatic refresh: the built-in places only, and what the user deleted
// stays deleted.
std::vector<std::string> scan_installed_models() {
  std::vector<std::string> names;
  for (DiscoveredModel& model : scan_local_models({}, DeletedModels::skip).discovered_models) {
    names.push_back(std::move(model.filename));
  }
  return names;
}

}  // namespace

std::optional<ModelInfo> find_model_info(std::string_view model_id) {
  for (ModelInfo& info : model_catalog()) {
    if (info.model_id == model_id) return std::move(info);
  }
  return std::nullopt;
}

// Just the length of the part before '_' or '-' is used, to rule out forms too short to match.
// "en-US" has a prefix of 2 and gives "en"; "e" and "mult" give "pt". The match is case-sensitive,
// so "EN" gives "pt" too.
std::string normalize_language(std::string_view language) {
  const std::size_t cut = language.find_first_of("_-");
  const std::size_t prefix_length = cut == std::string_view::npos ? language.size() : cut;
  if (prefix_length < 2) return "pt";
  if (language.starts_with("en")) return "en";
  if (prefix_length < 5) return "pt";
  if (language.starts_with("multi")) return "multi";
  return "pt";
}

// The two cells are read one after the other, each lock released before the next is taken, so a
// settings change may fall between the reads.
std::string effective_language(const SpeechEngine& engine) {
  if (auto_detect_enabled(engine)) return "multi";
  std::string language = configured_language(engine);
  return language == "multi" ? std::string("multi") : language;
}

// The English-only files appear just in the first list; "pt" and "multi" share the second.
std::vector<std::string> fallback_files(std::string_view language) {
  if (normalize_language(language) == "en") {
    return {"ggml-small.en.bin",   "ggml-base.en.bin",  "ggml-large-v3-turbo.bin",
            "ggml-small.bin",      "ggml-base.bin",     "parakeet-ctc-0.6b",
            "parakeet-tdt-0.6b-v3", "fluid-speech-pro"};
  }
  return {"ggml-large-v3-turbo.bin", "ggml-small.bin", "ggml-base.bin", "parakeet-tdt-0.6b-v3",
          "fluid-speech-pro"};
}

std::vector<std::string> installed_models() {
  if (std::optional<std::vector<std::string>> fresh = fresh_installed_list()) return *fresh;
  std::vector<std::string> names = scan_installed_models();
  store_installed_list(names);
  return names;
}

// The installed list is refreshed for its side effect, before a path is tested, because the scan
// can bring models into the directory. Its result is not needed: presence is checked on disk for
// each candidate.
Result<std::filesystem::path> resolve_model_path(const SpeechEngine& engine) {
  const auto log = logging::get("velquin_lib::engine");
  (void)installed_models();
  const std::string language = effective_language(engine);
  const bool english = normalize_language(language) == "en";

  if (auto preferred = find_model_info(preferred_model(engine))) {
    // An entry with a narrower scope is passed over unless the language is English. Auto-detect
    // makes the language "multi", so it rules such an entry out even when the cell says "en".
    if (preferred->scope == "any" || english) {
      std::filesystem::path path = engine.models_dir / preferred->filename;
      if (model_present(path)) return path;
      log->info("Modelo escolhido {} ainda não está instalado; usando o disponível.",
                preferred->filename);
    }
  }

  const ModelInfo recommended = recommended_model(language);
  if (std::filesystem::path path = engine.models_dir / recommended.filename; model_present(path)) {
    return path;
  }

  std::vector<std::string> names = fallback_files(language);
  const std::string cell = configured_language(engine);
  // With auto-detect on and the cell at "en", `names` starts as the general list, and the English
  // list then adds ggml-small.en.bin, ggml-base.en.bin and parakeet-ctc-0.6b at the end. A cell of
  // "pt" or "multi" yields the same list again and adds nothing.
  if (auto_detect_enabled(engine) || cell == "multi") {
    for (std::string& extra : fallback_files(cell)) {
      if (std::find(names.begin(), names.end(), extra) == names.end()) {
        names.push_back(std::move(extra));
      }
    }
  }
  for (const std::string& name : names) {
    std::filesystem::path path = engine.models_dir / name;
    if (model_present(path)) {
      log->info("Usando {} instalado (recomendado: {})", name, recommended.filename);
      return path;
    }
  }
  return make_error("Modelo de voz não encontrado. Baixe-o em Ajustes.");
}

}  // namespace velquin
