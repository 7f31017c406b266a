/*
 * Builds the shared state, deriving the hotkey's name and mode from the settings record before
 * storing it.
 */
#include "appstate/app_state.h"

namespace velquin {

AppState::AppState(audio::AudioService audio_service,
                   std::shared_ptr<std::atomic<bool>> recording_flag, SpeechEngine speech_engine,
                   AppConfig record)
    : audio(std::move(audio_service)),
      is_recording(std::move(recording_flag)),
      engine(std::move(speech_engine)),
      hotkey(std::make_shared<HotkeyState>(record.shortcut, record.mode)) {
  // Assigned here because config is declared before hotkey: initialized in the list, it would
  // empty record before hotkey reads it.
  config = std::make_shared<Locked<AppConfig>>(std::move(record));
}

}  // namespace velquin
