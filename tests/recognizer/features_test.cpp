// Log-mel features against a numpy reference computed once per build from
// the same samples (fixtures/make_feature_reference.py): espeak-ng speech, a
// second of tones and noise cut at the frame boundaries; then the rules the
// reference cannot show (silence, the rate check, an unusable setup).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "recognizer/features.h"
#include "test_files.h"

namespace velquin {
namespace {

// Holds raw float files: the samples and the expected mel values of each case, and one filterbank
// for each band count.
const std::filesystem::path kReferenceDir = VELQUIN_FEATURE_REFERENCE_DIR;

std::vector<float> read_floats(const std::string& name) {
  const std::string bytes = testing::read_file(kReferenceDir / name);
  // The element count is rounded down, so leftover bytes that do not fill a float are ignored.
  std::vector<float> values(bytes.size() / sizeof(float));
  // The bytes are copied because a string's buffer need not be aligned for floats. The check keeps
  // memcpy from getting the null pointer that an empty vector may return.
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// The reference runs its FFT and normalisation in 64-bit floats; the
// extractor's 32-bit transform differs from it by rounding, which the log
// magnifies only in bands with almost no energy.
constexpr float kAbsoluteTolerance = 1e-3f;
// Both tolerances are added in the comparison. For a reference value of -10 the allowed difference
// is 0.001 + 0.0001 * 10 = 0.002.
constexpr float kRelativeTolerance = 1e-4f;

struct ExtractionCase {
  const char* name;
  std::size_t frames;  // 0 for the speech: its length decides
};

// The lengths sit on both sides of the hop of 160 samples: 159 samples give no frame, 160 and 319
// give one, 320 give two and the 16000 of a second give 100.
const ExtractionCase kCases[] = {
    {"speech", 0},      {"empty", 0},      {"one_sample", 0},      {"short_159", 0},
    {"frame_160", 1},   {"frame_319", 1},  {"frames_320", 2},      {"second_of_tones", 100},
};

struct ModelSetup {
  const char* name;
  FeatureConfig config;
};

const ModelSetup kSetups[] = {{"ctc", ctc_preprocessor_config()}, {"tdt", tdt_preprocessor_config()}};

TEST(LogMelFeatures, MatchTheReferenceOnSpeechAndAtFrameBoundaries) {
  for (const ModelSetup& setup : kSetups) {
    // One extractor serves all cases of a setup, so anything that one recording left behind in it
    // would change the values of the next.
    FeatureExtractor extractor = new_feature_extractor(setup.config);
    const std::string mel_suffix = ".mel" + std::to_string(setup.config.n_mels) + ".f32";
    for (const ExtractionCase& c : kCases) {
      SCOPED_TRACE(std::string(setup.name) + " " + c.name);
      std::vector<float> samples = read_floats(std::string(c.name) + ".samples.f32");
      // A 0 in the table means that the count comes from the length. This also covers the three
      // shortest cases, where the division gives 0.
      const std::size_t expected_frames = c.frames != 0 ? c.frames : samples.size() / 160;
      if (std::string(c.name) == "speech") {
        // Stops a missing or cut speech recording from passing as a trivial comparison: more than
        // 200 frames is more than two seconds.
        ASSERT_GT(expected_frames, 200u);
      }
      const std::vector<float> reference = read_floats(c.name + mel_suffix);
      ASSERT_EQ(reference.size(), expected_frames * setup.config.n_mels);

      // The samples are moved away here, so the expected frame count has to be taken from them
      // before this call.
      auto features = extract_features(extractor, std::move(samples), 16000);
      ASSERT_TRUE(features.ok()) << display_recognizer_error(features.error());
      ASSERT_EQ(features->frames, expected_frames);
      ASSERT_EQ(features->mels, setup.config.n_mels);
      ASSERT_EQ(features->values.size(), reference.size());
      float worst = 0.0f;
      for (std::size_t i = 0; i < reference.size(); ++i) {
        const float difference = std::abs(features->values[i] - reference[i]);
        // The largest difference goes into the test report, which shows how much of the tolerance
        // a setup uses even when the test passes.
        worst = std::max(worst, difference);
        // A NaN fails here too, since no comparison with it is true. Values are stored frame by
        // frame: with 80 bands, index 165 would be frame 2, band 5.
        ASSERT_LE(difference, kAbsoluteTolerance + kRelativeTolerance * std::abs(reference[i]))
            << "frame " << i / setup.config.n_mels << " band " << i % setup.config.n_mels;
      }
      RecordProperty(std::string(setup.name) + "_" + c.name + "_worst", std::to_string(worst));
    }
  }
}

TEST(LogMelFeatures, FilterbankMatchesTheReferenceAndSpansZeroToNyquist) {
  for (const ModelSetup& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    const FeatureExtractor extractor = new_feature_extractor(setup.config);
    const std::vector<float>& bank = extractor.filterbank();
    const std::vector<float> reference =
        read_floats("filterbank" + std::to_string(setup.config.n_mels) + ".f32");
    // The bins of a 512-point transform of real samples, 512 / 2 + 1. At 16 kHz they lie 31.25 Hz
    // apart, from 0 to 8000 Hz.
    const std::size_t bins = 257;
    ASSERT_EQ(bank.size(), setup.config.n_mels * bins);
    ASSERT_EQ(reference.size(), bank.size());
    for (std::size_t i = 0; i < bank.size(); ++i) {
      ASSERT_NEAR(bank[i], reference[i], 1e-6f) << "band " << i / bins << " bin " << i % bins;
      ASSERT_GE(bank[i], 0.0f);
    }
    const float* first = bank.data();
    // The bank is stored band by band, so the last band starts `bins` values before the end.
    const float* last = bank.data() + (setup.config.n_mels - 1) * bins;
    EXPECT_EQ(first[0], 0.0f) << "the first band rises from 0 Hz";
    EXPECT_GT(first[1], 0.0f);
    EXPECT_EQ(last[bins - 1], 0.0f) << "the last band falls to 8000 Hz";
    EXPECT_GT(last[bins - 2], 0.0f);
  }
}

TEST(LogMelFeatures, SilenceGivesTheLogGuardAndNoDivisionByZero) {
  constexpr float kLogOfGuard = -16.635532f;  // ln(2^-24)
  for (const ModelSetup& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    FeatureExtractor extractor = new_feature_extractor(setup.config);

    auto one_frame = extract_features(extractor, std::vector<float>(160, 0.0f), 16000);
    ASSERT_TRUE(one_frame.ok());
    ASSERT_EQ(one_frame->frames, 1u);
    // A single frame must keep the bare log value. Subtracting the mean would have turned it into
    // 0.
    for (const float value : one_frame->values) EXPECT_FLOAT_EQ(value, kLogOfGuard);

    // Every band holds one value in all frames: the deviation is 0 and only
    // the guard divides the rounding of the mean.
    auto second = extract_features(extractor, std::vector<float>(16000, 0.0f), 16000);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->frames, 100u);
    for (std::size_t m = 0; m < second->mels; ++m) {
      for (std::size_t t = 0; t < second->frames; ++t) {
        // Checked before the equality, which would fail on a NaN without showing that the value
        // was not finite.
        ASSERT_TRUE(std::isfinite(second->at(t, m)));
        ASSERT_EQ(second->at(t, m), second->at(0, m)) << "band " << m << " frame " << t;
      }
    }
  }
}

TEST(LogMelFeatures, RefusesAnotherSampleRate) {
  for (const ModelSetup& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    FeatureExtractor extractor = new_feature_extractor(setup.config);
    // Only the rate is wrong here, so the refusal can come from nothing else.
    auto features = extract_features(extractor, std::vector<float>(16000, 0.1f), 44100);
    ASSERT_FALSE(features.ok());
    EXPECT_EQ(features.error().kind, RecognizerErrorKind::audio_processing);
    EXPECT_EQ(display_recognizer_error(features.error()),
              "Audio processing error: Audio sample rate 44100 doesn't match expected 16000. "
              "Please resample your audio first.");
  }
}

TEST(LogMelFeatures, AnUntransformableSetupFailsInsteadOfReadingPastTheFrame) {
  // Each change works on a fresh copy of the CTC setup, so every setup below differs from it in
  // one field.
  const auto with = [](auto change) {
    FeatureConfig config = ctc_preprocessor_config();
    change(config);
    return config;
  };
  // The first has an odd transform size, the second a window longer than the 512 samples behind
  // the 257 bins, and the third a hop that would never advance through the samples.
  const FeatureConfig unusable[] = {
      with([](FeatureConfig& c) { c.n_fft = 511; }),
      with([](FeatureConfig& c) { c.win_length = 600; }),
      with([](FeatureConfig& c) { c.hop_length = 0; }),
  };
  for (const FeatureConfig& config : unusable) {
    // Building the extractor reports nothing. The bad setup shows only when features are
    // extracted.
    FeatureExtractor extractor = new_feature_extractor(config);
    auto features = extract_features(extractor, std::vector<float>(16000, 0.1f), 16000);
    ASSERT_FALSE(features.ok());
    EXPECT_EQ(features.error().kind, RecognizerErrorKind::audio_processing);
    // Only the start of the message is fixed; what follows depends on which field is unusable.
    EXPECT_TRUE(features.error().detail.starts_with("FFT failed: ")) << features.error().detail;
  }
}

}  // namespace
}  // namespace velquin
