/*
 * Builds the shared engine bundle, guards its setting cells, and frees Whisper contexts and states
 * in the right order. Readers return copies and hold a cell's lock just for the copy. Writers take
 * a const engine because they change the shared cell, not the handle, so copies of the engine see
 * the new value.
 */
#include "engine/speech_engine.h"

#include <whisper.h>

#include <utility>

namespace velquin {

// The check matters because a shared_ptr made from a null pointer with a deleter still calls that
// deleter.
void WhisperContextRelease::operator()(whisper_context* context) const {
  if (context) whisper_free(context);
}

// The source is left with a null state, so its destructor does not free the state a second time.
WhisperStateHandle::WhisperStateHandle(WhisperStateHandle&& other) noexcept
    : context_(std::move(other.context_)), state_(std::exchange(other.state_, nullptr)) {}

WhisperStateHandle& WhisperStateHandle::operator=(WhisperStateHandle&& other) noexcept {
  if (this != &other) {
    // The old state must go before `context_` is overwritten, as that may drop the last reference
    // to the context it was made for.
    release();
    context_ = std::move(other.context_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

WhisperStateHandle::~WhisperStateHandle() { release(); }

// Frees the state while the context is still held. Both members end up null, so a repeated call
// does nothing.
void WhisperStateHandle::release() {
  if (state_) whisper_free_state(state_);
  state_ = nullptr;
  context_.reset();
}

SpeechEngine build_speech_engine(std::filesystem::path models_dir, const std::string& language,
                                 bool auto_detect, const std::string& preferred_model_id) {
  // The values follow the member order of SpeechEngine. The language and preferred-model cells
  // share a type, as do the two slots, so a swap would still compile.
  SpeechEngine engine{
      std::move(models_dir),
      std::make_shared<Locked<std::string>>(language),
      std::make_shared<Locked<bool>>(language == "multi"),
      std::make_shared<Locked<std::string>>(),
      std::make_shared<WhisperSlot>(),
      std::make_shared<WhisperSlot>(),
  };
  // Replaces the starting value derived from the language: "multi" with `auto_detect` false leaves
  // the cell off.
  set_engine_auto_detect(engine, auto_detect);
  set_engine_preferred_model(engine, preferred_model_id);
  return engine;
}

std::string configured_language(const SpeechEngine& engine) {
  auto cell = engine.language->lock();
  if (!cell) return "pt";
  return *cell;
}

bool auto_detect_enabled(const SpeechEngine& engine) {
  auto cell = engine.auto_detect->lock();
  if (!cell) return false;
  return *cell;
}

std::string preferred_model(const SpeechEngine& engine) {
  auto cell = engine.preferred_model_id->lock();
  if (!cell) return {};
  return *cell;
}

void set_engine_language(const SpeechEngine& engine, std::string language) {
  auto cell = engine.language->lock();
  if (cell) *cell = std::move(language);
}

void set_engine_auto_detect(const SpeechEngine& engine, bool enabled) {
  auto cell = engine.auto_detect->lock();
  if (cell) *cell = enabled;
}

void set_engine_preferred_model(const SpeechEngine& engine, std::string model_id) {
  auto cell = engine.preferred_model_id->lock();
  if (cell) *cell = std::move(model_id);
}

}  // namespace velquin
