#pragma once
// Normalised log-mel energies of 16 kHz mono audio, the input of both kinds of
// Parakeet model. The filterbank (Slaney mel scale, area-normalised) and the
// real-input FFT plan are built once per loaded model; every extraction
// reuses them.
//
// Threading: an extractor is immutable except for the FFT plan's scratch
// space (KissFFT keeps it inside the plan), so one extraction runs at a time
// per extractor; hence extract_features takes it by non-const reference. The
// recognizer runs every extraction under its slot lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recognizer/recognizer_error.h"

struct kiss_fftr_state;

namespace velquin {

// The rate of the audio the recognizer hands to either kind of model.
inline constexpr std::uint32_t kRecognizerSampleRate = 16000;

struct FeatureConfig {
  // Carried with the model; the extraction does not read these four.
  std::string feature_extractor_type = "ParakeetFeatureExtractor";
  std::string padding_side = "right";
  std::string processor_class = "ParakeetProcessor";
  float padding_value = 0.0f;
  bool return_attention_mask = true;

  std::size_t n_mels = 80;
  std::size_t hop_length = 160;
  std::size_t n_fft = 512;
  std::uint32_t sampling_rate = 16000;
  std::size_t win_length = 400;
  float preemphasis = 0.97f;
};

// 80 mel bins.
FeatureConfig ctc_preprocessor_config();
// The same with 128 mel bins.
FeatureConfig tdt_preprocessor_config();

// T frames by n_mels bands, row-major: element [t][m] is values[t * mels + m].
struct FeatureMatrix {
  std::size_t frames = 0;
  std::size_t mels = 0;
  std::vector<float> values;

  float at(std::size_t frame, std::size_t mel) const { return values[frame * mels + mel]; }
};

class FeatureExtractor {
 public:
  const FeatureConfig& config() const { return config_; }

  // n_mels rows by n_fft / 2 + 1 columns, row-major: the weight of each FFT
  // bin in each mel band.
  const std::vector<float>& filterbank() const { return filterbank_; }

 private:
  struct PlanDeleter {
    void operator()(kiss_fftr_state* plan) const;
  };
  // The bins of one band whose weight is not zero: [first, end).
  struct BandSpan {
    std::size_t first = 0;
    std::size_t end = 0;
  };

  FeatureConfig config_;
  std::vector<float> filterbank_;
  std::vector<BandSpan> band_spans_;
  std::vector<float> window_;
  std::unique_ptr<kiss_fftr_state, PlanDeleter> plan_;  // null when n_fft is unusable

  friend FeatureExtractor new_feature_extractor(const FeatureConfig& config);
  friend RecognizerResult<FeatureMatrix> extract_features(FeatureExtractor& extractor,
                                                          std::vector<float> samples,
                                                          std::uint32_t sample_rate);
};

// Cannot fail except by running out of memory.
FeatureExtractor new_feature_extractor(const FeatureConfig& config);

// The feature matrix of the samples, which are consumed; fewer than one hop
// of samples gives an empty matrix. Errors are of the audio-processing kind:
// "Audio sample rate {} doesn't match expected {}. Please resample your audio
// first." and "FFT failed: {}".
RecognizerResult<FeatureMatrix> extract_features(FeatureExtractor& extractor,
                                                 std::vector<float> samples,
                                                 std::uint32_t sample_rate);

}  // namespace velquin
