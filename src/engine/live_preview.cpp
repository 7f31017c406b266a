/*
 * Turns the tail of a growing recording into a short preview text. The cheap tests come first,
 * length, then loudness, then the model file, so the transcriber runs only on a window worth its
 * cost. The shorter overload supplies the real Whisper run; the longer one takes the transcriber
 * as a parameter.
 */
#include "engine/live_preview.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "engine/whisper_runs.h"
#include "util/text.h"

namespace velquin {

LivePreview live_preview_step(SpeechEngine engine, std::vector<float> samples) {
  return live_preview_step(std::move(engine), std::move(samples), whisper_transcribe);
}

LivePreview live_preview_step(SpeechEngine engine, std::vector<float> samples,
                              const LiveTranscriber& transcribe) {
  const std::size_t count = samples.size();
  if (count < kLiveMinimumSamples) return std::optional<std::string>();

  const std::size_t length = std::min(count, kLiveWindowSamples);
  // With 200,000 samples the window starts at 72,000. It is a view into `samples`, which must stay
  // alive and unchanged until the run ends.
  const std::span<const float> window(samples.data() + (count - length), length);

  float sum = 0.0f;
  for (const float sample : window) sum += sample * sample;
  const float level = std::sqrt(sum / static_cast<float>(length));
  // The negated form also turns away a NaN level, which a plain "less than" test would let
  // through.
  if (!(level >= kLiveLevelFloor)) return std::optional<std::string>();

  // Without a usable live model the preview simply stays as it is.
  const Result<std::filesystem::path> model = live_model_path(engine);
  if (!model) return std::optional<std::string>();
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::status(*model, error)) || error) {
    return std::optional<std::string>();
  }

  Result<std::string> text = transcribe(engine, window, true);
  if (!text) return make_error(text.error());
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace velquin
