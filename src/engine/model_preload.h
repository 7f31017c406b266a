#pragma once
// The final speech model loaded ahead of use, so the first dictation finds it
// in memory: exactly the model the next final transcription would use, a
// Whisper file into the final slot or a Parakeet-family package into the
// recognizer's slot. The live-preview model is not preloaded, and the model
// of the other family is left where it is (the next final transcription
// releases it).
//
// Threading: the preload blocks for the whole load while holding the one slot
// it fills, so a final transcription that starts meanwhile waits for the slot
// and then finds the model loaded; run it on the blocking pool.

#include <filesystem>

#include "engine/speech_engine.h"
#include "runtime/blocking_pool.h"
#include "util/result.h"

namespace velquin {

// Loads the Whisper file at `path` into `slot` unless the slot already holds
// it; the new model is in memory before the one it replaces is released.
// Errors: "Modelo de voz não encontrado." for a path that is no regular file
// (links followed), "Modelo indisponível" for a poisoned slot, else the
// loader's text (the slot then keeps what it held).
Result<void> preload_whisper_model(WhisperSlot& slot, const std::filesystem::path& path);

// The model the engine resolves now, into its slot. Success, and nothing
// loaded, when no model is installed.
Result<void> preload_active_model(const SpeechEngine& engine);

// preload_active_model on `pool` with its own copy of the engine; a failure
// is logged as the warning "Pré-carga do modelo: {}". Nothing waits for it.
void spawn_model_preload(SpeechEngine engine,
                         runtime::BlockingPool& pool = *runtime::blocking_pool());

}  // namespace velquin
