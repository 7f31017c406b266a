/*
 * Loads the model that a final transcription would pick now. The resolved path's file name decides
 * the family, and with it the slot to lock and the loader to call. The background variant runs the
 * same steps on a pool and sends a failure to the log.
 */
#include "engine/model_preload.h"

#include <system_error>

#include "catalog/data_dirs.h"
#include "engine/model_choice.h"
#include "engine/whisper_runs.h"
#include "recognizer/parakeet.h"
#include "util/logging.h"
#include "util/same_path.h"

namespace velquin {

Result<void> preload_whisper_model(WhisperSlot& slot, const std::filesystem::path& path) {
  std::error_code error;
  // Tested before the lock, so a bad path fails at once instead of waiting for a slot that is in
  // use.
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, error))) {
    return make_error("Modelo de voz não encontrado.");
  }
  auto held = slot.lock();
  if (!held) return make_error("Modelo indisponível");
  // This test needs the lock: another thread may have loaded the same file while this one waited.
  if (held->has_value() && same_path((*held)->path, path)) return ok_result();
  Result<LoadedWhisper> loaded = load_whisper_model(path);
  if (!loaded) return make_error(loaded.error());
  *held = std::move(loaded).value();
  return ok_result();
}

Result<void> preload_active_model(const SpeechEngine& engine) {
  // Nothing to load yet: the user has not installed a model.
  Result<std::filesystem::path> path = resolve_model_path(engine);
  if (!path) return ok_result();
  if (is_parakeet_id(path->filename().native())) {
    auto slot = parakeet_slot().lock();
    if (!slot) return make_error(kParakeetUnavailableText);
    // The guard `slot` lives until the return, so the load runs entirely under the lock.
    return load_parakeet_model(*slot, *path);
  }
  return preload_whisper_model(*engine.final_slot, *path);
}

void spawn_model_preload(SpeechEngine engine, runtime::BlockingPool& pool) {
  // The captured copy shares the slots with the caller's engine, so the loaded model is visible
  // there, and it keeps them alive while the task runs.
  pool.spawn<Result<void>>([engine = std::move(engine)] { return preload_active_model(engine); },
                           [](runtime::TaskResult<Result<void>> outcome) {
                             // Two layers can fail: the task itself, then the preload inside it.
                             // `outcome.value` is read only once the task is known to have
                             // succeeded.
                             const std::string error = !outcome.ok()     ? outcome.error
                                                       : !*outcome.value ? outcome.value->error()
                                                                         : std::string();
                             if (!error.empty())
                               logging::lib()->warn("Pré-carga do modelo: {}", error);
                           });
}

}  // namespace velquin
