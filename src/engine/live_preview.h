#pragma once
// The live-preview step: while the user speaks, the most recent 8 s of the
// recording so far are transcribed with the live Whisper model, so the
// capsule can show a preview before the final text.
//
// Threading: live_preview_step blocks for the whole Whisper run (it takes
// the live slot, never the final one); call it on the blocking pool.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/speech_engine.h"
#include "util/result.h"

namespace velquin {

// 0.8 s at 16 kHz: a shorter snapshot is not worth a run.
inline constexpr std::size_t kLiveMinimumSamples = 12'800;
// 8 s at 16 kHz: the part of the snapshot that is transcribed, so one run
// costs the same however long the recording grows.
inline constexpr std::size_t kLiveWindowSamples = 128'000;
// Root-mean-square level below which the window counts as silence.
inline constexpr float kLiveLevelFloor = 0.006f;

// A partial text (non-empty, trimmed), nothing (std::nullopt), or the error
// text of the Whisper load or run.
using LivePreview = Result<std::optional<std::string>>;

// The Whisper run of one step: the engine, the window and the live flag.
using LiveTranscriber =
    std::function<Result<std::string>(const SpeechEngine&, std::span<const float>, bool live)>;

// Too short, too quiet, no live model or a live model that is not a regular
// file give nothing without touching any model.
LivePreview live_preview_step(SpeechEngine engine, std::vector<float> samples);
LivePreview live_preview_step(SpeechEngine engine, std::vector<float> samples,
                              const LiveTranscriber& transcribe);

}  // namespace velquin
