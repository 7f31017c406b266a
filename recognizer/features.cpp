/*
 * Turns audio samples into a matrix of log-mel features, one row per frame. new_feature_extractor
 * prepares what depends only on the configuration: the mel weights, the range of useful bins per
 * band, the window and the FFT plan. extract_features then filters and pads the samples, takes a
 * windowed power spectrum per frame, projects it onto the mel bands, takes logarithms and
 * normalises each band over the recording. A configuration the transform cannot handle leaves the
 * plan empty, and that is reported at extraction, not at construction.
 */
#include "recognizer/features.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

namespace velquin {

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above. The break point
// is computed, not written as 15, so both directions agree on the same value.
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
constexpr double kBreakMel = kBreakHz / kLinearHzPerMel;
// Above the break, 27 mels multiply the frequency by 6.4: 1000 Hz is mel 15 and 6400 Hz is mel 42.
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  if (hz < kBreakHz) return hz / kLinearHzPerMel;
  return kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

double mel_to_hz(double mel) {
  if (mel < kBreakMel) return mel * kLinearHzPerMel;
  return kBreakHz * std::exp((mel - kBreakMel) * kLogStep);
}

constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24, keeps silence finite
// A band that is constant over time has zero deviation; the guard makes its normalised values 0
// instead of 0/0.
constexpr float kDeviationGuard = 0.00001f;

// A real transform has n_fft / 2 + 1 distinct bins, from zero to half the sampling rate: 257 for a
// length of 512.
std::size_t bin_count(const FeatureConfig& config) { return config.n_fft / 2 + 1; }

// KissFFT's real transform wants an even length; the window must fit in the
// frame, and frames must advance.
bool transformable(const FeatureConfig& config) {
  return config.n_fft >= 2 && config.n_fft % 2 == 0 && config.win_length >= 1 &&
         config.win_length <= config.n_fft && config.hop_length >= 1;
}

std::vector<float> mel_filterbank(const FeatureConfig& config) {
  const std::size_t bins = bin_count(config);
  const double rate = config.sampling_rate;
  const double top_mel = hz_to_mel(rate / 2.0);
  // The edges are evenly spaced in mels from 0 to half the sampling rate. Band b rises from edge b
  // to a peak at b + 1 and falls to b + 2, so neighbours overlap and n bands need n + 2 edges.
  std::vector<double> edges_hz(config.n_mels + 2);
  for (std::size_t j = 0; j < edges_hz.size(); ++j) {
    edges_hz[j] = mel_to_hz(top_mel * static_cast<double>(j) / static_cast<double>(config.n_mels + 1));
  }
  std::vector<float> weights(config.n_mels * bins, 0.0f);
  for (std::size_t band = 0; band < config.n_mels; ++band) {
    const double low = edges_hz[band];
    const double centre = edges_hz[band + 1];
    const double high = edges_hz[band + 2];
    // A triangle with this height over the base high - low has area 1, so wide high bands do not
    // outweigh narrow low ones.
    const float area = static_cast<float>(2.0 / (high - low));
    for (std::size_t k = 0; k < bins; ++k) {
      const double hz = rate * static_cast<double>(k) / static_cast<double>(config.n_fft);
      const double rising = (hz - low) / (centre - low);
      const double falling = (high - hz) / (high - centre);
      // The lower of the two slopes forms the triangle; outside it one slope is negative and the
      // weight is clamped to 0.
      const float weight = static_cast<float>(std::max(0.0, std::min(rising, falling)));
      weights[band * bins + k] = weight * area;
    }
  }
  return weights;
}

// The window is symmetric with zeros at both ends: length 5 gives 0, 0.5, 1, 0.5, 0. For length 1
// the divisor is held at 1 to avoid dividing by zero.
std::vector<float> hann_window(std::size_t length) {
  constexpr float kTwoPi = 6.2831855f;
  std::vector<float> window(length);
  const float last = static_cast<float>(length > 1 ? length - 1 : 1);
  for (std::size_t i = 0; i < length; ++i) {
    window[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / last);
  }
  return window;
}

// y[i] = x[i] - p * x[i-1] with the unfiltered x[i-1]: walking backwards
// keeps each x[i-1] intact until it has been used.
void pre_emphasise(std::vector<float>& samples, float coefficient) {
  // The first sample has no predecessor and stays as it is. With coefficient 0.5, {1, 2, 3}
  // becomes {1, 1.5, 2}. Empty and one-sample inputs skip the loop.
  for (std::size_t i = samples.size(); i-- > 1;) samples[i] -= coefficient * samples[i - 1];
}

// Per band over all frames: (value - mean) / (sample deviation + guard).
// The frames are walked in order, each band summing its own values, so the
// matrix is read row by row.
void normalise_bands(FeatureMatrix& features) {
  const std::size_t mels = features.mels;
  const float count = static_cast<float>(features.frames);
  std::vector<float> means(mels, 0.0f);
  for (std::size_t t = 0; t < features.frames; ++t) {
    const float* row = features.values.data() + t * mels;
    for (std::size_t m = 0; m < mels; ++m) means[m] += row[m];
  }
  for (float& mean : means) mean /= count;
  std::vector<float> divisors(mels, 0.0f);
  for (std::size_t t = 0; t < features.frames; ++t) {
    const float* row = features.values.data() + t * mels;
    for (std::size_t m = 0; m < mels; ++m) {
      const float centred = row[m] - means[m];
      divisors[m] += centred * centred;
    }
  }
  // Dividing by count - 1 needs at least two frames, which the caller ensures. A band with values
  // 1 and 3 has mean 2 and divisor about 1.414, giving about -0.707 and 0.707.
  for (float& divisor : divisors) divisor = std::sqrt(divisor / (count - 1.0f)) + kDeviationGuard;
  for (std::size_t t = 0; t < features.frames; ++t) {
    float* row = features.values.data() + t * mels;
    for (std::size_t m = 0; m < mels; ++m) row[m] = (row[m] - means[m]) / divisors[m];
  }
}

}  // namespace

FeatureConfig ctc_preprocessor_config() { return FeatureConfig{}; }

FeatureConfig tdt_preprocessor_config() {
  FeatureConfig config;
  config.n_mels = 128;
  return config;
}

void FeatureExtractor::PlanDeleter::operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }

FeatureExtractor new_feature_extractor(const FeatureConfig& config) {
  FeatureExtractor extractor;
  extractor.config_ = config;
  extractor.filterbank_ = mel_filterbank(config);
  const std::size_t bins = bin_count(config);
  extractor.band_spans_.resize(config.n_mels);
  for (std::size_t band = 0; band < config.n_mels; ++band) {
    const float* row = extractor.filterbank_.data() + band * bins;
    // The span is half open, from the first non-zero weight to one past the last. A band without
    // any non-zero weight gets first == end, so its energy sum is empty.
    const float* first = std::find_if(row, row + bins, [](float w) { return w != 0.0f; });
    const float* end = first;
    for (const float* w = first; w != row + bins; ++w) {
      if (*w != 0.0f) end = w + 1;
    }
    extractor.band_spans_[band] = {static_cast<std::size_t>(first - row),
                                   static_cast<std::size_t>(end - row)};
  }
  extractor.window_ = hann_window(config.win_length);
  if (transformable(config)) {
    extractor.plan_.reset(kiss_fftr_alloc(static_cast<int>(config.n_fft), 0, nullptr, nullptr));
  }
  return extractor;
}

RecognizerResult<FeatureMatrix> extract_features(FeatureExtractor& extractor,
                                                 std::vector<float> samples,
                                                 std::uint32_t sample_rate) {
  const FeatureConfig& config = extractor.config_;
  if (sample_rate != config.sampling_rate) {
    return RecognizerError{RecognizerErrorKind::audio_processing,
                           "Audio sample rate " + std::to_string(sample_rate) +
                               " doesn't match expected " + std::to_string(config.sampling_rate) +
                               ". Please resample your audio first."};
  }
  // This check must come before the division by hop_length below: a zero hop never gets a plan.
  if (!extractor.plan_) {
    return RecognizerError{RecognizerErrorKind::audio_processing,
                           "FFT failed: no real transform of length " +
                               std::to_string(config.n_fft) + " for a window of " +
                               std::to_string(config.win_length) + " and a hop of " +
                               std::to_string(config.hop_length)};
  }

  FeatureMatrix features;
  features.mels = config.n_mels;
  // The division rounds down: with a hop of 160, 1000 samples give 6 frames. Fewer samples than
  // one hop give no frames and an empty matrix.
  features.frames = samples.size() / config.hop_length;
  if (features.frames == 0) return features;

  pre_emphasise(samples, config.preemphasis);
  // Half a frame of zeros on each side centres frame t on sample t * hop_length and keeps the
  // reads of the first and last frames inside the buffer.
  const std::size_t pad = config.n_fft / 2;
  std::vector<float> padded(samples.size() + 2 * pad, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));
  samples = {};

  // Power spectra frame by frame, then the mel projection over all of them.
  const std::size_t bins = bin_count(config);
  // Centres a shorter window in the frame: a window of 400 in a frame of 512 leaves 56 zeros on
  // each side. The same offset is applied to the source, so samples keep their place in the frame.
  const std::size_t offset = (config.n_fft - config.win_length) / 2;
  std::vector<float> frame(config.n_fft);
  std::vector<kiss_fft_cpx> spectrum(bins);
  std::vector<float> power(features.frames * bins);
  for (std::size_t t = 0; t < features.frames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    const float* source = padded.data() + t * config.hop_length + offset;
    for (std::size_t i = 0; i < config.win_length; ++i) {
      frame[offset + i] = source[i] * extractor.window_[i];
    }
    kiss_fftr(extractor.plan_.get(), frame.data(), spectrum.data());
    float* row = power.data() + t * bins;
    for (std::size_t k = 0; k < bins; ++k) {
      // The squared magnitude, without a square root: 3 + 4i gives 25.
      row[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    }
  }

  // Zero weights add nothing, so each band sums only over its own bins.
  features.values.resize(features.frames * features.mels);
  for (std::size_t t = 0; t < features.frames; ++t) {
    const float* row = power.data() + t * bins;
    for (std::size_t m = 0; m < features.mels; ++m) {
      const FeatureExtractor::BandSpan span = extractor.band_spans_[m];
      const float* weights = extractor.filterbank_.data() + m * bins;
      float energy = 0.0f;
      for (std::size_t k = span.first; k < span.end; ++k) energy += weights[k] * row[k];
      // With zero energy this is log(2^-24), about -16.64, rather than minus infinity.
      features.values[t * features.mels + m] = std::log(energy + kLogGuard);
    }
  }

  // A single frame keeps its plain log energies, since its sample deviation would divide by zero.
  if (features.frames >= 2) normalise_bands(features);
  return features;
}

}  // namespace velquin
