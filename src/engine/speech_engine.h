#pragma once
// The transcription side of the application state: the models directory, the
// engine's copies of the language settings and the preferred model, and the
// two Whisper slots that keep a loaded model between runs.
//
// A SpeechEngine is a bundle of shared handles: copies share the same cells
// and slots, so a task can carry its own copy. Every cell and slot may be used
// from any thread. Lock order: a slot first, then one engine cell at a time for
// a brief read; never two engine cells at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/locked.h"

struct whisper_context;
struct whisper_state;

namespace velquin {

struct WhisperContextRelease {
  void operator()(whisper_context* context) const;
};

// A whisper.cpp state with its own reference to the context it was made for,
// so the context outlives it.
class WhisperStateHandle {
 public:
  WhisperStateHandle() = default;
  WhisperStateHandle(std::shared_ptr<whisper_context> context, whisper_state* state)
      : context_(std::move(context)), state_(state) {}
  WhisperStateHandle(WhisperStateHandle&& other) noexcept;
  WhisperStateHandle& operator=(WhisperStateHandle&& other) noexcept;
  WhisperStateHandle(const WhisperStateHandle&) = delete;
  WhisperStateHandle& operator=(const WhisperStateHandle&) = delete;
  ~WhisperStateHandle();

  whisper_state* get() const { return state_; }

 private:
  void release();
  std::shared_ptr<whisper_context> context_;
  whisper_state* state_ = nullptr;
};

// A loaded Whisper model file. Move-only; the state is released first, the
// context when its last holder lets go (both slots hold the same context
// when they hold the same file).
struct LoadedWhisper {
  std::filesystem::path path;
  std::shared_ptr<whisper_context> context;
  WhisperStateHandle state;
};

using WhisperSlot = Locked<std::optional<LoadedWhisper>>;

struct SpeechEngine {
  std::filesystem::path models_dir;
  std::shared_ptr<Locked<std::string>> language;
  std::shared_ptr<Locked<bool>> auto_detect;
  std::shared_ptr<Locked<std::string>> preferred_model_id;
  std::shared_ptr<WhisperSlot> final_slot;
  std::shared_ptr<WhisperSlot> live_slot;
};

// The engine as start-up builds it from the settings record: the language
// cell, the auto-detect cell (the record's detection rule, already applied by
// the caller), the preferred model, both slots empty.
SpeechEngine build_speech_engine(std::filesystem::path models_dir, const std::string& language,
                                 bool auto_detect, const std::string& preferred_model_id);

// Readers of the cells, with the fallbacks for a poisoned cell: "pt", false
// and the empty text.
std::string configured_language(const SpeechEngine& engine);
bool auto_detect_enabled(const SpeechEngine& engine);
std::string preferred_model(const SpeechEngine& engine);

// Settings writers keep the cells current. A poisoned cell keeps its value
// and the new one is dropped.
void set_engine_language(const SpeechEngine& engine, std::string language);
void set_engine_auto_detect(const SpeechEngine& engine, bool enabled);
void set_engine_preferred_model(const SpeechEngine& engine, std::string model_id);

}  // namespace velquin
