#include "dictation/live_preview_loop.h"

#include "util/logging.h"

namespace velquin {

namespace {

using Loop = std::shared_ptr<const LivePreviewLoop>;

bool session_over(const LivePreviewLoop& loop) {
  return loop.session_id->load() != loop.session || !loop.is_recording->load();
}

// On the main thread, in order with the start and stop that change the
// session; clears the busy flag last in every case.
void deliver(const Loop& loop, LivePreview result) {
  struct ClearBusy {
    std::atomic<bool>& busy;
    ~ClearBusy() { busy.store(false); }
  } clear{*loop->busy};
  if (loop->session_id->load() != loop->session) return;
  if (!result) {
    logging::lib()->debug("Parcial ignorada: {}", result.error());
    return;
  }
  if (!result->has_value()) return;
  try {
    loop->app->emit(kTranscriptionChunkEvent, TranscriptionChunk{**result}.to_json());
  } catch (const std::exception&) {
    // A chunk that cannot be sent leaves the preview as it was.
  }
}

void emit_transcription_chunk(const Loop& loop, std::vector<float> samples) {
  loop->pool->spawn<LivePreview>(
      [loop, samples = std::move(samples)]() mutable {
        return loop->step(loop->engine, std::move(samples));
      },
      [loop](runtime::TaskResult<LivePreview> task) {
        LivePreview result = task.ok() ? std::move(*task.value)
                                       : LivePreview(make_error("parcial: " + task.error));
        auto shared = std::make_shared<LivePreview>(std::move(result));
        const bool posted =
            loop->app->post_to_main([loop, shared] { deliver(loop, std::move(*shared)); });
        if (!posted) loop->busy->store(false);
      });
}

// False once the recording is over, which ends the loop.
bool tick(const Loop& loop) {
  if (session_over(*loop)) return false;
  bool expected = false;
  if (loop->busy->compare_exchange_strong(expected, true)) {
    emit_transcription_chunk(loop, loop->snapshot());
  }
  return true;
}

// The timer thread only wakes the tick: the snapshot waits for the audio
// worker, and every other timer (capsule hides, the delayed start) would wait
// behind it there.
void tick_after(const Loop& loop, Clock::duration delay) {
  loop->app->run_after(delay, [loop] {
    loop->pool->spawn<bool>([loop] { return tick(loop); },
                            [loop](runtime::TaskResult<bool> goes_on) {
                              if (!goes_on.ok()) {
                                logging::lib()->error("live preview tick: {}", goes_on.error);
                              } else if (*goes_on.value) {
                                tick_after(loop, kLiveTickInterval);
                              }
                            });
  });
}

}  // namespace

nlohmann::ordered_json TranscriptionChunk::to_json() const {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["text"] = text;
  return payload;
}

void spawn_live_preview_loop(LivePreviewLoop loop) {
  if (!loop.step) {
    loop.step = [](SpeechEngine engine, std::vector<float> samples) {
      return live_preview_step(std::move(engine), std::move(samples));
    };
  }
  if (!loop.pool) loop.pool = runtime::blocking_pool();
  auto shared = std::make_shared<const LivePreviewLoop>(std::move(loop));
  tick_after(shared, kLiveFirstTick);
}

void spawn_live_preview_loop(AppHandle& app, AppState& state, std::uint64_t session) {
  LivePreviewLoop loop;
  loop.app = app.shared_from_this();
  loop.snapshot = [audio = state.audio] { return audio.snapshot(kLiveWindowSamples); };
  loop.is_recording = state.is_recording;
  loop.engine = state.engine;
  loop.session_id = state.session_id;
  loop.session = session;
  spawn_live_preview_loop(std::move(loop));
}

}  // namespace velquin
