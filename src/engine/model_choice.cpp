#include "engine/model_choice.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "catalog/data_dirs.h"
#include "catalog/ggml_header.h"
#include "engine/recommendation.h"
#include "engine/speech_engine.h"
#include "models/local_scan.h"
#include "util/locked.h"
#include "util/logging.h"

namespace velquin {

namespace {

constexpr auto kInstalledListLifetime = std::chrono::seconds(30);  // ages 0..29 whole seconds

struct InstalledList {
  Clock::time_point stored_at;
  std::vector<std::string> names;
};

Locked<std::optional<InstalledList>>& installed_cache() {
  static Locked<std::optional<InstalledList>> cache;
  return cache;
}

std::string last_component(const std::filesystem::path& path) {
  // A trailing separator leaves an empty file name; the directory's own name is
  // the one before it.
  std::filesystem::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();
  return name.string();
}

bool regular_file(const std::filesystem::path& path, std::uintmax_t* size = nullptr) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  if (size) {
    *size = std::filesystem::file_size(path, error);
    if (error) return false;
  }
  return true;
}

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

std::string normalize_language(std::string_view language) {
  const std::size_t cut = language.find_first_of("_-");
  const std::size_t prefix_length = cut == std::string_view::npos ? language.size() : cut;
  if (prefix_length < 2) return "pt";
  if (language.starts_with("en")) return "en";
  if (prefix_length < 5) return "pt";
  if (language.starts_with("multi")) return "multi";
  return "pt";
}

std::string effective_language(const SpeechEngine& engine) {
  if (auto_detect_enabled(engine)) return "multi";
  std::string language = configured_language(engine);
  return language == "multi" ? std::string("multi") : language;
}

std::vector<std::string> fallback_files(std::string_view language) {
  if (normalize_language(language) == "en") {
    return {"ggml-small.en.bin",   "ggml-base.en.bin",  "ggml-large-v3-turbo.bin",
            "ggml-small.bin",      "ggml-base.bin",     "parakeet-ctc-0.6b",
            "parakeet-tdt-0.6b-v3", "fluid-speech-pro"};
  }
  return {"ggml-large-v3-turbo.bin", "ggml-small.bin", "ggml-base.bin", "parakeet-tdt-0.6b-v3",
          "fluid-speech-pro"};
}

bool parakeet_package_complete(const std::filesystem::path& directory) {
  const ParakeetPackage* package = find_parakeet_package(last_component(directory));
  if (!package) return false;
  for (const PackageFile& file : package->files) {
    std::uintmax_t size = 0;
    if (!regular_file(directory / std::string(file.name), &size)) return false;
    if (size < file.min_size_bytes) return false;
  }
  return true;
}

bool model_present(const std::filesystem::path& path) {
  if (is_parakeet_id(last_component(path))) return parakeet_package_complete(path);
  return regular_file(path);
}

Result<void> validate_model_file(const std::filesystem::path& path) {
  if (is_parakeet_id(last_component(path))) {
    if (parakeet_package_complete(path)) return ok_result();
    return make_error("O pacote Parakeet está incompleto.");
  }
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return make_error("Modelo de voz não encontrado.");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A directory has no file size; like a short file it cannot hold a model.
  if (error || size <= kMinModelBytes) return make_error(kIncompleteModelFile);
  return check_ggml_whisper_file(path);
}

std::vector<std::string> installed_models() {
  {
    auto cache = installed_cache().lock();
    if (cache && cache->has_value()) {
      const auto age = model_cache_clock().now() - (*cache)->stored_at;
      if (age < kInstalledListLifetime) return (*cache)->names;
    }
  }
  std::vector<std::string> names = scan_installed_models();
  {
    auto cache = installed_cache().lock();
    *cache = InstalledList{model_cache_clock().now(), names};
  }
  return names;
}

void clear_installed_cache() {
  auto cache = installed_cache().lock();
  if (cache) cache->reset();
}

Result<std::filesystem::path> resolve_model_path(const SpeechEngine& engine) {
  const auto log = logging::get("velquin_lib::engine");
  (void)installed_models();
  const std::string language = effective_language(engine);
  const bool english = normalize_language(language) == "en";

  if (auto preferred = find_model_info(preferred_model(engine))) {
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
