#pragma once
// The application state, built once at start-up and shared by reference with
// every command, menu handler and main-thread task for the rest of the run.
// It is never rebuilt or torn down.
//
// Threading: the atomics are read and written without locks from any thread.
// Each guarded value has its own lock; the settings record's lock comes first
// when another is needed (an engine cell or the key name).

#include <atomic>
#include <cstdint>
#include <memory>

#include "appstate/hotkey_state.h"
#include "audio/audio_worker.h"
#include "engine/speech_engine.h"
#include "settings/config.h"
#include "util/locked.h"

namespace velquin {

struct AppState {
  // The key name and mode come from the record; every other field starts
  // with its value below.
  AppState(audio::AudioService audio, std::shared_ptr<std::atomic<bool>> is_recording,
           SpeechEngine engine, AppConfig config);

  // Shared values are heap cells so that threads and tasks can keep their own
  // reference after the handler that handed them over has returned.
  audio::AudioService audio;
  // The recording flag, shared with the audio worker, which alone writes it.
  std::shared_ptr<std::atomic<bool>> is_recording;
  SpeechEngine engine;
  std::shared_ptr<Locked<AppConfig>> config;
  std::shared_ptr<HotkeyState> hotkey;
  // A dictation-key listener thread was started and has not reported failure.
  std::shared_ptr<std::atomic<bool>> listener_active = std::make_shared<std::atomic<bool>>(false);
  // The listener's event tap is in place.
  std::shared_ptr<std::atomic<bool>> key_registered = std::make_shared<std::atomic<bool>>(false);
  // The first-run key test: the dictation key only reports hotkey-probe.
  std::shared_ptr<std::atomic<bool>> probe_mode = std::make_shared<std::atomic<bool>>(false);
  // Bumped by every dictation start and stop.
  std::shared_ptr<std::atomic<std::uint64_t>> session_id =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Bumped before each listener start; older ready reports are ignored.
  std::atomic<std::uint64_t> listener_generation{0};
  // The dictation status code 1 to 9; 0 until the first status refresh.
  std::atomic<std::uint8_t> status_code{0};
  // The microphone privacy pane was already opened once by a dictation start.
  std::atomic<bool> mic_settings_opened{false};
};

}  // namespace velquin
