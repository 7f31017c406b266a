/*
 * Turns a finished recording into text, after a level-based gate has decided whether it holds
 * speech at all. The gate measures short frames, estimates the background noise from the quieter
 * ones and cuts the recording down to the voiced stretch. Only that stretch reaches one of two
 * recognizers, picked by the resolved model's file name.
 */
#include "engine/final_transcription.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "catalog/data_dirs.h"
#include "engine/model_choice.h"
#include "engine/whisper_runs.h"
#include "recognizer/parakeet.h"
#include "util/logging.h"

namespace velquin {

namespace {

constexpr std::size_t kFrameLength = 320;
constexpr float kLevelFloor = 0.004f;
constexpr float kNoisePosition = 0.2f;
constexpr float kPeakRatio = 0.5f;
constexpr float kNoiseFactor = 3.0f;
constexpr float kThresholdCap = 0.08f;
constexpr std::size_t kMinVoicedFrames = 6;
constexpr std::size_t kMarginFrames = 4;

// Root mean square of the frame; the division needs a non-empty span, which the callers ensure.
float frame_level(std::span<const float> frame) {
  float sum = 0.0f;
  for (float sample : frame) sum += sample * sample;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

}  // namespace

SpeechGate speech_gate(std::span<const float> samples) {
  SpeechGate gate;
  const std::size_t n = samples.size();
  if (n == 0) return gate;
  gate.verdict = SpeechGate::Verdict::no_speech;

  if (n < kFrameLength) {
    if (frame_level(samples) > kLevelFloor) {
      gate.verdict = SpeechGate::Verdict::speech;
      gate.samples.assign(samples.begin(), samples.end());
    }
    return gate;
  }

  // Rounds up so the tail counts as a frame: 1000 samples make 4 frames, the last with 40 samples.
  const std::size_t frames = (n + kFrameLength - 1) / kFrameLength;
  std::vector<float> levels(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t begin = f * kFrameLength;
    levels[f] = frame_level(samples.subspan(begin, std::min(kFrameLength, n - begin)));
  }

  const float peak = *std::max_element(levels.begin(), levels.end());
  if (peak < kLevelFloor) return gate;

  std::vector<float> sorted = levels;
  // Index of the noise level in sorted order, a fifth of the way up: 101 frames give k = 20.
  const auto k = static_cast<std::size_t>(
      std::lround(static_cast<float>(frames - 1) * kNoisePosition));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
  const float noise = sorted[k];

  // Three times the noise, kept between floor and cap: noise 0.01 with peak 0.2 gives 0.03. When
  // noise is at least half the peak, as in steady speech without pauses, that product could exceed
  // every frame (0.01 against a peak of 0.02 gives 0.03), so the floor is used.
  const float threshold = noise >= kPeakRatio * peak
                              ? kLevelFloor
                              : std::clamp(kNoiseFactor * noise, kLevelFloor, kThresholdCap);

  std::size_t voiced = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (levels[f] >= threshold) {
      if (voiced == 0) first = f;
      last = f;
      ++voiced;
    }
  }
  // Counts voiced frames in total; they need not be adjacent.
  if (voiced < kMinVoicedFrames) return gate;

  // Pauses between first and last stay in. With 40 frames, first 10 and last 30, frames 6 to 34
  // are kept, samples 1920 up to 11200. The comparison prevents unsigned wrap-around near the
  // start.
  const std::size_t first_kept = first > kMarginFrames ? first - kMarginFrames : 0;
  const std::size_t last_kept = std::min(last + kMarginFrames, frames - 1);
  const std::size_t begin = first_kept * kFrameLength;
  const std::size_t end = std::min((last_kept + 1) * kFrameLength, n);
  gate.verdict = SpeechGate::Verdict::speech;
  gate.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                      samples.begin() + static_cast<std::ptrdiff_t>(end));
  return gate;
}

Result<std::string> transcribe_final(const SpeechEngine& engine, std::span<const float> samples) {
  SpeechGate gate = speech_gate(samples);
  // Silence is a success with empty text, which the finish pipeline reports as nothing heard.
  if (gate.verdict == SpeechGate::Verdict::empty) return std::string();
  if (gate.verdict == SpeechGate::Verdict::no_speech) {
    logging::get("velquin_lib::engine")->debug("Áudio sem fala detectável; pulando Whisper.");
    return std::string();
  }

  Result<std::filesystem::path> path = resolve_model_path(engine);
  if (!path) return make_error(path.error());

  // Only one kind of final model stays in memory: the other kind is released
  // before this run loads its own.
  if (is_parakeet_id(path->filename().native())) {
    {
      // The inner scope releases the slot's lock before the transcription begins.
      auto slot = engine.final_slot->lock();
      if (slot) slot->reset();
    }
    return parakeet_transcribe(*path, gate.samples);
  }
  drop_parakeet_model();
  return whisper_transcribe(engine, gate.samples, false);
}

}  // namespace velquin
