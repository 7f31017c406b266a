#pragma once
// Whisper runs through whisper.cpp's C interface: loading a model file, the
// live and final slots, and the parameter set of a run.
//
// Threading: whisper_transcribe blocks for the whole load and run; call it on
// the blocking pool. A run holds its slot for the whole load and run, so two
// runs on one slot are serialised while a live and a final run may overlap,
// also when both slots hold the same file: each slot runs its own state on
// the shared context, which whisper.cpp allows from several threads at once.
// Everything else may be called from any thread.

#include <whisper.h>

#include <atomic>
#include <filesystem>
#include <span>
#include <string>

#include "engine/speech_engine.h"
#include "util/result.h"

namespace velquin {

// Set by every successful load: true when the model went to a GPU device.
// Only a device ggml really lists as a GPU counts; this build has only the CPU
// back end.
extern std::atomic<bool> WHISPER_ON_METAL;

// Readies ggml's CPU back end on the calling thread. Call it before any other
// thread runs: its first use sets an environment variable (KMP_BLOCKTIME),
// and a variable set while another thread reads the environment can crash
// that reader. Later uses set nothing.
void prepare_whisper_runtime();

// The context parameters of a load attempt, on a GPU or on the CPU.
whisper_context_params whisper_context_params_for(bool use_gpu);

// Loads the model file at `path` with a fresh state. Touches no slot; when a
// slot already holds a context for that file, the new state shares it. A file
// whose headers fail check_ggml_whisper_file gets that check's text and never
// reaches whisper.cpp.
Result<LoadedWhisper> load_whisper_model(const std::filesystem::path& path);

// Whether the file is an English-only Whisper model: by its catalogue entry,
// else by an ".en.bin" name.
bool english_only_model(const std::filesystem::path& path);

// The smallest installed Whisper file for the live preview, else the final
// choice (which may be a package directory). English-only files serve only a
// dictation whose effective language is English; an English-only final
// choice for another language is an error.
Result<std::filesystem::path> live_model_path(const SpeechEngine& engine);

// What a run's parameters depend on, read from the engine and the machine.
struct WhisperRunSettings {
  bool live = false;
  std::string language;       // the language cell as read at the start of the run
  bool auto_detect = false;   // auto_detect_enabled
  bool language_cell_multi = false;  // the language cell, read again, is "multi"
  unsigned processors = 4;    // processors online (4 when unknown)
  bool limited = false;       // hardware tier (final runs only)
};

WhisperRunSettings whisper_run_settings(const SpeechEngine& engine, bool live,
                                        std::string language);

// The complete parameter set of a run. `language_storage` receives the
// language code `language` points to and must outlive the parameters.
whisper_full_params make_whisper_params(const WhisperRunSettings& settings,
                                        std::string& language_storage);

// Transcribes 16 kHz mono samples with the live or the final slot. Returns the
// trimmed text (possibly empty) or a user-facing error.
Result<std::string> whisper_transcribe(const SpeechEngine& engine, std::span<const float> samples,
                                       bool live);

}  // namespace velquin
