#pragma once
// A dictation from start to pasted text: `start_dictation` checks that one can
// run and starts the capture; `stop_dictation` takes the recording and hands
// it to the finish pipeline, which transcribes, cleans up and delivers the
// text (pasted, or only copied) and reports the outcome on the menu-bar
// icon's tooltip and the capsule.
//
// A stop while nothing is recording (for example the key's release after a
// refused start in hold mode) does nothing.
//
// Threading: `run_dictation_action`, `start_dictation`, `stop_dictation` and
// the three result closures run on the main thread; start and stop block it
// while the audio worker answers. `finish_dictation` returns at once: its
// blocking steps run on the pool, and its outcome is posted to the main
// thread. A pipeline works on its own FinishJob and holds no AppState lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appstate/app_handle.h"
#include "engine/speech_engine.h"
#include "runtime/blocking_pool.h"
#include "settings/config.h"

namespace velquin {

// What a stopped dictation hands to the finish pipeline, with the
// post-processing settings as they were at the stop.
struct FinishJob {
  std::shared_ptr<AppHandle> app;
  SpeechEngine engine;
  std::vector<float> samples;  // mono, 16 kHz
  std::vector<WordReplacement> word_replacements;
  bool spoken_punctuation = true;
  bool improve_phrasing = false;
  bool auto_paste = true;
};

inline constexpr const char* kNoSpeechText = "Não ouvi nada. Fale mais perto do microfone.";
inline constexpr const char* kTranscribingText = "Transcrevendo...";

// "Ouvindo sua voz..." or "Listening…".
std::string recording_caption(const std::string& language);

enum class NotReadyReason { setup_unfinished, microphone_not_allowed, model_missing, model_invalid };
std::string not_ready_text(NotReadyReason reason, bool portuguese);

// Action 1 starts, 0 stops; only the lowest bit counts.
void run_dictation_action(AppHandle& app, std::uint8_t action);
void start_dictation(AppHandle& app, AppState& state);
void stop_dictation(AppHandle& app, AppState& state);

// Spawns the pipeline and returns at once.
void finish_dictation(FinishJob job,
                      std::shared_ptr<runtime::BlockingPool> pool = runtime::blocking_pool());

// The result closures set the tooltip and, unless a newer recording is
// running (its capsule stays), show the capsule and schedule its hide.
void show_no_speech(AppHandle& app);
void show_transcription_error(AppHandle& app, const std::string& error);
// `delivery` is "pasted" or "copied".
void show_dictation_result(AppHandle& app, const std::string& text,
                           const std::optional<std::string>& warning, const std::string& delivery);

}  // namespace velquin
