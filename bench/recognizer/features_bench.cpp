// Log-mel features of 60 s of audio. Compare the rows in the same run: the
// ratio LogMelNaiveDft / LogMel is the figure that matters.
//
//   LogMelNaiveDft: the same steps written plainly: a direct DFT of every
//     frame (a table of twiddles, no FFT) and a dense filterbank product.
//   LogMel: extract_features. Its max_abs_diff counter is the largest
//     difference from the plain version over the whole matrix; the row fails
//     when that exceeds the tolerance.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "recognizer/features.h"

namespace velquin {
namespace {

constexpr std::size_t kSampleRate = 16000;
// Applies to the normalised values, after each mel column has been brought to zero mean and
// roughly unit spread.
constexpr float kTolerance = 1e-3f;

std::vector<float> minute_of_audio() {
  // The fixed seed gives both benchmarks the same 960,000 samples, so their times can be compared.
  std::mt19937 random(60);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> samples(60 * kSampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float t = static_cast<float>(i) / kSampleRate;
    // A gliding tone with a slow envelope, over noise.
    const float envelope = 0.5f + 0.5f * std::sin(2 * 3.14159265f * 0.7f * t);
    // The phase grows with 300t + 40t², so the pitch heard at time t is 300 + 80t Hz: it climbs
    // from 300 Hz to 5100 Hz over the minute, below the 8000 Hz limit of this sample rate.
    samples[i] = envelope * 0.3f * std::sin(2 * 3.14159265f * (300.0f + 40.0f * t) * t) + noise(random);
  }
  return samples;
}

// Every step of the extraction in its plainest form.
FeatureMatrix naive_log_mel(const std::vector<float>& x, const FeatureExtractor& extractor) {
  const FeatureConfig& config = extractor.config();
  const std::size_t n_fft = config.n_fft;
  const std::size_t bins = n_fft / 2 + 1;
  const std::size_t win = config.win_length;
  const std::size_t frames = x.size() / config.hop_length;
  std::vector<float> y(x.size());
  // Pre-emphasis subtracts a share of the previous input sample. The first sample has none before
  // it and passes unchanged.
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = i == 0 ? x[0] : x[i] - config.preemphasis * x[i - 1];
  // Half a transform of zeros at each end centres frame t on sample t * hop_length and keeps the
  // last frame's reads inside the buffer.
  std::vector<float> padded(n_fft / 2, 0.0f);
  padded.insert(padded.end(), y.begin(), y.end());
  padded.insert(padded.end(), n_fft / 2, 0.0f);
  std::vector<float> window(win);
  for (std::size_t i = 0; i < win; ++i) {
    // A symmetric Hann window: dividing by win - 1 brings both its first and last points to zero.
    window[i] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) / static_cast<float>(win - 1));
  }
  std::vector<double> cosines(bins * n_fft), sines(bins * n_fft);
  for (std::size_t k = 0; k < bins; ++k) {
    for (std::size_t n = 0; n < n_fft; ++n) {
      // The angle repeats every n_fft steps, so the product is reduced first to keep it small and
      // exact: with n_fft 512, k = 3 and n = 200 give 600, which becomes 88.
      const double angle = 2.0 * M_PI * static_cast<double>((k * n) % n_fft) / static_cast<double>(n_fft);
      cosines[k * n_fft + n] = std::cos(angle);
      sines[k * n_fft + n] = -std::sin(angle);
    }
  }
  // Centres the shorter window in the transform; a 400-sample window in 512 points starts at 56.
  // The same offset applies to reading the padded signal, and the points outside the window stay
  // zero.
  const std::size_t offset = (n_fft - win) / 2;
  std::vector<float> frame(n_fft), power(bins);
  FeatureMatrix features;
  features.frames = frames;
  features.mels = config.n_mels;
  features.values.resize(frames * config.n_mels);
  for (std::size_t t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (std::size_t i = 0; i < win; ++i) frame[offset + i] = padded[t * config.hop_length + offset + i] * window[i];
    for (std::size_t k = 0; k < bins; ++k) {
      double re = 0.0, im = 0.0;
      for (std::size_t n = 0; n < n_fft; ++n) {
        re += frame[n] * cosines[k * n_fft + n];
        im += frame[n] * sines[k * n_fft + n];
      }
      power[k] = static_cast<float>(re * re + im * im);
    }
    for (std::size_t m = 0; m < config.n_mels; ++m) {
      float energy = 0.0f;
      for (std::size_t k = 0; k < bins; ++k) energy += extractor.filterbank()[m * bins + k] * power[k];
      // The small addend keeps the logarithm finite: a band with no energy gives about -16.6
      // instead of minus infinity.
      features.values[t * config.n_mels + m] = std::log(energy + 5.9604645e-8f);
    }
  }
  // Normalises each mel band over time. The spread divides by frames - 1, so with fewer than two
  // frames the loop is skipped and the raw logarithms remain.
  for (std::size_t m = 0; m < config.n_mels && frames >= 2; ++m) {
    double sum = 0.0, squares = 0.0;
    for (std::size_t t = 0; t < frames; ++t) sum += features.values[t * config.n_mels + m];
    const double mean = sum / static_cast<double>(frames);
    for (std::size_t t = 0; t < frames; ++t) {
      const double centred = features.values[t * config.n_mels + m] - mean;
      squares += centred * centred;
    }
    // The addend avoids a division by zero when a band never changes; its values then come out as
    // 0. Mean and divisor must both be complete before the next loop overwrites the values they
    // are computed from.
    const double divisor = std::sqrt(squares / static_cast<double>(frames - 1)) + 0.00001;
    for (std::size_t t = 0; t < frames; ++t) {
      float& value = features.values[t * config.n_mels + m];
      value = static_cast<float>((value - mean) / divisor);
    }
  }
  return features;
}

FeatureConfig config_of(const benchmark::State& state) {
  // The benchmark argument is the mel count that selects the preprocessor: 128 takes the first
  // configuration, and the other registered value, 80, takes the second.
  return state.range(0) == 128 ? tdt_preprocessor_config() : ctc_preprocessor_config();
}

void LogMelNaiveDft(benchmark::State& state) {
  // The plain version takes only the configuration and the filterbank from the extractor, so both
  // rows use the same mel weights. Building it and the audio stays outside the timed loop.
  const FeatureExtractor extractor = new_feature_extractor(config_of(state));
  const std::vector<float> samples = minute_of_audio();
  for (auto _ : state) benchmark::DoNotOptimize(naive_log_mel(samples, extractor));
}
BENCHMARK(LogMelNaiveDft)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond);

void LogMel(benchmark::State& state) {
  FeatureExtractor extractor = new_feature_extractor(config_of(state));
  const std::vector<float> samples = minute_of_audio();
  for (auto _ : state) {
    auto features = extract_features(extractor, samples, kSampleRate);
    benchmark::DoNotOptimize(features);
  }
  // The comparison runs once after the timed loop, so the slow plain version does not count
  // towards this row's time.
  auto ours = extract_features(extractor, samples, kSampleRate);
  const FeatureMatrix plain = naive_log_mel(samples, extractor);
  // The success check must come first because the size is read from the result, and equal sizes
  // let the loop below index both matrices with one counter.
  if (!ours.ok() || ours->values.size() != plain.values.size()) {
    state.SkipWithError("the extraction does not give the plain version's matrix");
    return;
  }
  float worst = 0.0f;
  for (std::size_t i = 0; i < plain.values.size(); ++i) {
    worst = std::max(worst, std::abs(ours->values[i] - plain.values[i]));
  }
  state.counters["max_abs_diff"] = worst;
  if (worst > kTolerance) state.SkipWithError("the extraction differs from the plain version");
}
BENCHMARK(LogMel)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquin
