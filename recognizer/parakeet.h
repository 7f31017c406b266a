#pragma once
// The process's one ONNX recognizer: the Parakeet-family package loaded last
// (a TDT or a CTC model) with the package path it came from, and the three
// operations the speech engine uses on it.
//
// Threading: every function may be called from any thread. The slot lock is
// held for a whole load or a whole transcription, so the model in use is
// never replaced or released meanwhile; the execution-settings lock is taken
// inside a load only (order: slot, then settings).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "recognizer/ctc_model.h"
#include "recognizer/tdt_model.h"
#include "util/locked.h"
#include "util/result.h"

namespace velquin {

inline constexpr const char* kParakeetUnavailableText = "Parakeet indisponível.";

struct LoadedParakeet {
  std::filesystem::path package;  // as it was asked for
  std::variant<TdtModel, CtcModel> model;
};

using ParakeetSlot = Locked<std::optional<LoadedParakeet>>;

ParakeetSlot& parakeet_slot();

// Loads the package at `path` into the slot content the caller holds locked
// (the caller answers kParakeetUnavailableText for a poisoned lock). When the
// slot already holds that path (compared as paths) nothing is loaded. The
// package is a CTC model when its directory is named "parakeet-ctc-0.6b",
// else a TDT model. A failed load leaves the slot as it was: "Falha ao
// iniciar o Parakeet: {}" or "Falha ao carregar o Parakeet: {}".
Result<void> load_parakeet_model(std::optional<LoadedParakeet>& slot,
                                 const std::filesystem::path& path);

// The text of 16 kHz mono samples with the package at `path`, loaded first
// when the slot holds another one. Errors: those of the load,
// kParakeetUnavailableText, and "Falha ao transcrever com o Parakeet: {}".
Result<std::string> parakeet_transcribe(const std::filesystem::path& path,
                                        std::span<const float> samples);

// Releases the held model; a poisoned slot is left alone.
void drop_parakeet_model();

}  // namespace velquin
