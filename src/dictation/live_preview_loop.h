#pragma once
// The live preview of a recording: 450 ms after a dictation starts and then
// 400 ms after each tick, a snapshot of the recording so far is transcribed
// on the blocking pool (the live-preview step) and its text sent to the
// capsule as `transcription-chunk`. One loop per started recording; it ends
// at the first tick that finds its session over or the recording stopped.
//
// A busy flag lets one step run at a time: a tick that finds the previous
// step still running is skipped.
//
// A chunk is checked against the session and emitted on the main thread,
// where stop and start change the session and send the capsule's states, so
// a preview finished after the stop never reaches the page after
// "transcribing" and never brings the capsule back to "recording".
//
// Threading: `spawn_live_preview_loop` may be called from any thread
// (normally the main thread, by the dictation start). The application's
// timer thread only wakes each tick; the tick (whose snapshot waits for the
// audio worker) and the step run on the blocking pool, chunks on the main
// thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appstate/app_handle.h"
#include "engine/live_preview.h"
#include "engine/speech_engine.h"
#include "runtime/blocking_pool.h"
#include "util/clock.h"

namespace velquin {

inline constexpr const char* kTranscriptionChunkEvent = "transcription-chunk";
inline constexpr Clock::duration kLiveFirstTick = std::chrono::milliseconds(450);
inline constexpr Clock::duration kLiveTickInterval = std::chrono::milliseconds(400);

// The `transcription-chunk` payload: {"text"}.
struct TranscriptionChunk {
  std::string text;
  nlohmann::ordered_json to_json() const;
};

struct LivePreviewLoop {
  std::shared_ptr<AppHandle> app;
  // The recording so far at 16 kHz, or at least its last window, all that
  // the step reads; empty when the worker does not answer.
  std::function<std::vector<float>()> snapshot;
  std::shared_ptr<std::atomic<bool>> is_recording;
  SpeechEngine engine;
  std::shared_ptr<std::atomic<std::uint64_t>> session_id;
  // The counter's value right after the start that spawned this loop.
  std::uint64_t session = 0;
  // This loop's alone, shared with its tick tasks.
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  // The live step; the engine's live-preview step unless a test replaces it.
  std::function<LivePreview(SpeechEngine, std::vector<float>)> step;
  // Runs the ticks and the steps.
  std::shared_ptr<runtime::BlockingPool> pool;
};

// Starts the loop for the recording whose session is `session` (read from
// the counter right after the start's own increment).
void spawn_live_preview_loop(AppHandle& app, AppState& state, std::uint64_t session);
// The same with every part given; empty `step` and `pool` take the defaults.
void spawn_live_preview_loop(LivePreviewLoop loop);

}  // namespace velquin
