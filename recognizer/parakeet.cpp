/*
 * Keeps at most one loaded model in a process-wide locked slot and transcribes samples with it.
 * parakeet_transcribe takes the lock, has load_parakeet_model make the slot match the requested
 * package, then dispatches on the kind of model held. The lock stays held through loading and
 * inference, so transcriptions run one at a time and drop_parakeet_model waits for the current
 * one.
 */
#include "recognizer/parakeet.h"

#include <spdlog/fmt/fmt.h>

#include <vector>

#include "util/same_path.h"
#include "util/text.h"

namespace velquin {

namespace {

constexpr std::string_view kCtcPackageName = "parakeet-ctc-0.6b";

// The directory's own name, also when the path ends in a separator.
std::filesystem::path last_component(const std::filesystem::path& path) {
  // Normalising keeps a trailing separator, which makes filename() empty: "/models/a/" needs the
  // step to its parent path, "/models/a" does not.
  std::filesystem::path normal = path.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename();
}

std::string load_failure(const RecognizerError& error) {
  return fmt::format("Falha ao carregar o Parakeet: {}", display_recognizer_error(error));
}

}  // namespace

ParakeetSlot& parakeet_slot() {
  static ParakeetSlot slot;
  return slot;
}

Result<void> load_parakeet_model(std::optional<LoadedParakeet>& slot,
                                 const std::filesystem::path& path) {
  if (slot && same_path(slot->package, path)) return ok_result();
  Result<ExecutionSettings> settings = execution_settings();
  if (!settings) return make_error(settings.error());

  // The new model is built outside the slot, so a failed load leaves the previous one in place and
  // usable. Until the swap, both are in memory.
  std::optional<LoadedParakeet> loaded;
  // The directory name alone picks the loader; a renamed CTC package would be loaded as TDT.
  if (last_component(path) == kCtcPackageName) {
    auto model = load_ctc_model(*settings, path);
    if (!model) return make_error(load_failure(model.error()));
    loaded.emplace(LoadedParakeet{path, std::move(*model)});
  } else {
    auto model = load_tdt_model(*settings, path);
    if (!model) return make_error(load_failure(model.error()));
    loaded.emplace(LoadedParakeet{path, std::move(*model)});
  }
  // The old model goes before the new one moves in, so the two are never
  // both held by the slot.
  slot.reset();
  slot = std::move(loaded);
  return ok_result();
}

Result<std::string> parakeet_transcribe(const std::filesystem::path& path,
                                        std::span<const float> samples) {
  auto slot = parakeet_slot().lock();
  if (!slot) return make_error(kParakeetUnavailableText);
  if (Result<void> loaded = load_parakeet_model(*slot, path); !loaded) {
    return make_error(loaded.error());
  }
  if (!slot->has_value()) return make_error(kParakeetUnavailableText);

  // Both transcribe functions take a vector they can consume, while the caller's span is only
  // borrowed.
  std::vector<float> copy(samples.begin(), samples.end());
  LoadedParakeet& loaded = **slot;
  RecognizerResult<TranscriptionResult> result =
      std::holds_alternative<TdtModel>(loaded.model)
          ? transcribe_tdt(std::get<TdtModel>(loaded.model), std::move(copy))
          : transcribe_ctc(std::get<CtcModel>(loaded.model), std::move(copy));
  if (!result) {
    return make_error(fmt::format("Falha ao transcrever com o Parakeet: {}",
                                  display_recognizer_error(result.error())));
  }
  // The trimmed text is copied into a new string because result ends with this function.
  return std::string(text::trim(result->text));
}

void drop_parakeet_model() {
  auto slot = parakeet_slot().lock();
  // With a poisoned lock nothing is dropped. After a drop, the next transcription loads its
  // package again.
  if (slot) slot->reset();
}

}  // namespace velquin
