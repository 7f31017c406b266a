#include "commands/model_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "catalog/data_dirs.h"
#include "catalog/model_files.h"
#include "engine/model_choice.h"
#include "engine/model_preload.h"
#include "models/deleted_models.h"
#include "models/local_scan.h"
#include "models/model_filename.h"
#include "util/system_message.h"
#include "util/text.h"

namespace velquin {

namespace {

namespace fs = std::filesystem;

// The extra folders of an explicit scan: the page's folder, then the
// configured ones as stored. A poisoned settings record adds none.
std::vector<fs::path> extra_scan_folders(AppHandle& app,
                                         const std::optional<std::string>& custom_folder) {
  std::vector<fs::path> folders;
  if (custom_folder) {
    const std::string_view trimmed = text::trim(*custom_folder);
    if (!trimmed.empty()) folders.emplace_back(std::string(trimmed));
  }
  if (std::shared_ptr<AppState> state = app.state()) {
    auto config = state->config->lock();
    if (config) {
      for (const std::string& folder : config->model_scan_dirs) folders.emplace_back(folder);
    }
  }
  return folders;
}

Result<void> verify_model(const SpeechEngine& engine, const std::string& filename) {
  if (!validate_model_filename(filename)) return make_error(kInvalidModelName);
  const fs::path path = engine.models_dir / filename;
  if (Result<void> valid = validate_model_file(path); !valid.ok()) return valid;
  // A package is only checked; loading one takes the recognizer's time.
  if (is_parakeet_id(filename)) return ok_result();
  return preload_whisper_model(*engine.final_slot, path);
}

// Removes the model at `path` when it has the kind its name calls for; a
// link is removed itself, never what it points to. 0 or an errno value.
int remove_model(const fs::path& path, bool package) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  if (package ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return 0;
  std::error_code error;
  if (package) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  return error.value();
}

}  // namespace

Result<nlohmann::ordered_json> scan_for_models(AppHandle& app,
                                               const std::optional<std::string>& custom_folder) {
  try {
    const ScanReport report =
        scan_local_models(extra_scan_folders(app, custom_folder), DeletedModels::search);
    // Asked for explicitly: what it found is wanted again.
    for (const DiscoveredModel& model : report.discovered_models) {
      forget_deleted_model(model.filename);
    }
    clear_is_downloaded_cache();
    clear_installed_cache();
    return scan_report_json(report);
  } catch (const std::exception& failure) {
    return make_error(std::string("Falha na varredura de modelos: ") + failure.what());
  }
}

Result<void> verify_speech_model(AppHandle& app, const std::string& filename) {
  std::shared_ptr<AppState> state = app.state();
  if (!state) return make_error("Falha ao verificar o modelo: state not managed");
  try {
    return verify_model(state->engine, filename);
  } catch (const std::exception& failure) {
    return make_error(std::string("Falha ao verificar o modelo: ") + failure.what());
  }
}

Result<void> delete_model_file(AppHandle& /*app*/, const std::string& filename) {
  if (!validate_model_filename(filename)) return make_error(kInvalidModelName);
  const fs::path path = models_dir() / filename;
  // Marked before the removal, so a refresh running meanwhile cannot adopt
  // the model again once it is gone.
  const bool marked_before = is_deleted_model(filename);
  remember_deleted_model(filename);
  if (const int error = remove_model(path, is_parakeet_id(filename)); error != 0) {
    if (!marked_before) forget_deleted_model(filename);
    return make_error("Erro ao excluir modelo: " + system_message(error));
  }
  fs::path part = path;
  part += ".part";
  ::unlink(part.c_str());
  forget_downloaded_answer(filename);
  return ok_result();
}

}  // namespace velquin
