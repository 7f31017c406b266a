/*
 * Checks three kinds of sample processing: decoding and averaging audio buffers into mono floats,
 * turning a level into waveform bars, and resampling to 16 kHz. The mono tests build sample
 * layouts and buffers by hand and mostly go through one helper, which also checks the returned
 * frame count. Whole-input resampling is checked against small worked cases and a separate
 * reference implementation. It then serves as the yardstick for the incremental resampler, which
 * must agree with it after each chunk. Noise comes from fixed seeds, so a failure can be repeated.
 */
#include "audio/pcm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "resample_reference.h"

namespace velquin::audio {
namespace {

using platform::AudioBuffer;
using platform::AudioBufferList;
using ::testing::ElementsAre;
using ::testing::Pointwise;
using ::testing::FloatEq;

SampleLayout layout(const char* kind) {
  // Any name other than the three tested below gets the 32-bit integer layout, so a misspelt kind
  // raises no error here.
  const std::string k = kind;
  if (k == "f32") return {4, 32, true, false, true, false};
  if (k == "s16") return {2, 16, false, true, true, false};
  if (k == "s24") return {3, 24, false, true, true, false};
  return {4, 32, false, true, true, false};  // s32
}

std::vector<float> mix(const std::vector<AudioBuffer>& buffers, const SampleLayout& l) {
  const AudioBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
  // The leftover 99 shows that mix_down replaces the output instead of appending: an append would
  // leave one element more than the returned frame count.
  std::vector<float> mono{99.0f};
  const std::size_t frames = mix_down(list, l, mono);
  EXPECT_EQ(frames, mono.size());
  return mono;
}

TEST(MixDown, DecodesEachSampleFormatToKnownValues) {
  struct Case {
    const char* format;
    std::vector<std::uint8_t> bytes;  // one mono sample per entry of `expected`
    std::vector<float> expected;
  };
  const float quarter = 0.25f;
  std::vector<std::uint8_t> f32(8);
  const float f32_values[2] = {quarter, -1.0f};
  std::memcpy(f32.data(), f32_values, 8);
  // Integer samples are little-endian and scale by their negative full range. For s16, 00 40 is
  // 0x4000, so 16384 / 32768 = 0.5, while FF 7F stops just short of 1. The s24 value FF FF FF must
  // be sign-extended from its third byte to give -1 / 8388608; read as unsigned it would come out
  // near 2.
  const Case cases[] = {
      {"f32", f32, {0.25f, -1.0f}},
      {"s16", {0x00, 0x40, 0x00, 0x80, 0xFF, 0x7F}, {0.5f, -1.0f, 32767.0f / 32768.0f}},
      {"s24", {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
       {0.5f, -1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608.0f}},
      {"s32", {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80}, {0.5f, -1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const AudioBuffer buffer{1, static_cast<std::uint32_t>(c.bytes.size()), c.bytes.data()};
    EXPECT_THAT(mix({buffer}, layout(c.format)), Pointwise(FloatEq(), c.expected));
  }
}

TEST(MixDown, AveragesInterleavedAndNonInterleavedChannelsAlike) {
  // Stereo interleaved s16: left 16384, right 0.
  const std::int16_t interleaved[] = {16384, 0, 16384, 0};
  // Eight bytes at two channels of two bytes make two frames, each (0.5 + 0) / 2 = 0.25.
  EXPECT_THAT(mix({{2, sizeof interleaved, interleaved}}, layout("s16")), ElementsAre(0.25f, 0.25f));

  // Non-interleaved float: one buffer per channel at 0.5 and -0.5.
  const float left[] = {0.5f, 0.5f, 0.5f};
  const float right[] = {-0.5f, -0.5f, -0.5f};
  EXPECT_THAT(mix({{1, sizeof left, left}, {1, sizeof right, right}}, layout("f32")), ElementsAre(0, 0, 0));

  // Eight interleaved channels 0..7 / 8 average to 3.5 / 8.
  std::vector<float> eight;
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < 8; ++c) eight.push_back(c / 8.0f);
  EXPECT_THAT(mix({{8, static_cast<std::uint32_t>(eight.size() * 4), eight.data()}}, layout("f32")),
              ElementsAre(FloatEq(3.5f / 8), FloatEq(3.5f / 8)));
}

TEST(MixDown, TakesTheSmallestFrameCountAndNeverReadsABufferPastItsEnd) {
  const float four[] = {0.2f, 0.2f, 0.2f, 0.2f};
  const float two[] = {0.4f, 0.4f};
  // The shorter buffer limits the result to two frames, each (0.2 + 0.4) / 2 = 0.3.
  EXPECT_THAT(mix({{1, sizeof four, four}, {1, sizeof two, two}}, layout("f32")),
              ElementsAre(FloatEq(0.3f), FloatEq(0.3f)));

  // The second buffer says it holds 2 bytes, less than one 4-byte sample; the
  // memory after them holds values that must never be read.
  const float guarded[] = {0.0f, 100.0f, 100.0f, 100.0f};
  // A buffer without one whole sample is left out of the minimum, so four frames remain, but its
  // channel stays in the divisor: 0.2 / 2 = 0.1. Reading on into the guard values would give about
  // 50 from the second frame.
  std::vector<float> mono =
      mix({{1, sizeof four, four}, {1, 2, guarded}}, layout("f32"));
  EXPECT_THAT(mono, ElementsAre(FloatEq(0.1f), FloatEq(0.1f), FloatEq(0.1f), FloatEq(0.1f)));

  // Same with a zero-length buffer: its channel still counts, its data does not.
  mono = mix({{1, sizeof four, four}, {1, 0, guarded}}, layout("f32"));
  EXPECT_THAT(mono, ElementsAre(FloatEq(0.1f), FloatEq(0.1f), FloatEq(0.1f), FloatEq(0.1f)));
}

TEST(MixDown, NothingUsableGivesNoFrames) {
  const float one[] = {0.5f};
  std::vector<float> mono;
  EXPECT_EQ(mix_down({0, nullptr}, layout("f32"), mono), 0u);
  const AudioBuffer no_data{1, 4, nullptr};
  EXPECT_EQ(mix_down({1, &no_data}, layout("f32"), mono), 0u);
  const AudioBuffer no_channels{0, 4, one};
  EXPECT_EQ(mix_down({1, &no_channels}, layout("f32"), mono), 0u);
  // Three bytes are one short of a float. With no other buffer to supply a frame count, the result
  // is zero frames, not silence.
  const AudioBuffer short_buffer{1, 3, one};
  EXPECT_EQ(mix_down({1, &short_buffer}, layout("f32"), mono), 0u);
  EXPECT_TRUE(mono.empty());
}

TEST(MixDown, FormatsItCannotDecodeCountAsSilence) {
  const std::int16_t samples[] = {16384, 16384};
  SampleLayout big_endian = layout("s16");
  big_endian.is_big_endian = true;
  SampleLayout unsigned_ints = layout("s16");
  unsigned_ints.is_signed = false;
  // The frame count still follows from the byte size, so two undecodable samples give two zeros
  // rather than an empty result.
  for (const SampleLayout& l : {big_endian, unsigned_ints}) {
    EXPECT_THAT(mix({{1, sizeof samples, samples}}, l), ElementsAre(0, 0));
  }
}

TEST(WaveformLevels, BarsFollowTheLevel) {
  // waveform_levels takes a sum of squares and a sample count, so rms * rms * 100 over 100 samples
  // stands for a signal with that RMS.
  auto levels_of = [](float rms) { return waveform_payload(waveform_levels(rms * rms * 100, 100)).dump(); };
  EXPECT_EQ(levels_of(0), "[0.08,0.08,0.08,0.08,0.08,0.08,0.08]");
  EXPECT_EQ(levels_of(1.0f), "[0.64,0.76,0.88,1.0,0.88,0.76,0.64]");
  EXPECT_EQ(levels_of(1.0f / 6), "[0.64,0.76,0.88,1.0,0.88,0.76,0.64]");
  // The expected bars fit a centre of six times the RMS, capped at 1, falling by 0.12 per step
  // outwards with a floor of 0.08. Here 0.05 * 6 = 0.3, then 0.18, then 0.06 raised to 0.08. An
  // RMS of 1/6 already reaches the cap.
  EXPECT_EQ(levels_of(0.05f), "[0.08,0.08,0.18,0.3,0.18,0.08,0.08]");
  // A NaN sum must give full bars, not the floor. Comparisons with NaN are false, so reordering
  // the operands of a clamp can change this result.
  EXPECT_EQ(waveform_payload(waveform_levels(std::nanf(""), 10)).dump(),
            "[0.64,0.76,0.88,1.0,0.88,0.76,0.64]");
}

// --- to_16k ---

std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> samples(count);
  for (float& s : samples) s = value(random);
  return samples;
}

// Distance in units in the last place between two floats of the same sign
// class (both finite).
std::int64_t ulps(float a, float b) {
  // Maps float bits to integers in numeric order, so neighbouring floats differ by one. Negative
  // floats have bit patterns that grow with magnitude, hence the subtraction; -0.0 and 0.0 both
  // map to 0. The 64-bit type keeps the difference from overflowing.
  auto key = [](float f) {
    std::int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min()) - i
                 : static_cast<std::int64_t>(i);
  };
  return std::llabs(key(a) - key(b));
}

TEST(To16k, EdgeCases) {
  // At whole multiples of 16 kHz each output is the mean of one group, and a short last group is
  // divided by its own size: 48000 gives (1 + 2 + 3) / 3 = 2, then 4 alone.
  EXPECT_THAT(to_16k(std::vector<float>{1, 2, 3, 4}, 48000), ElementsAre(2, 4));
  EXPECT_THAT(to_16k(std::vector<float>{1, 2, 3, 4, 5}, 32000), ElementsAre(1.5f, 3.5f, 5));
  EXPECT_THAT(to_16k(std::vector<float>{1, 2, 3, 4, 6}, 64000), ElementsAre(2.5f, 6));
  EXPECT_THAT(to_16k(std::vector<float>{0.1f, 0.2f}, 16000), ElementsAre(0.1f, 0.2f));
  EXPECT_EQ(to_16k(std::vector<float>(44100, 0.1f), 44100).size(), 16000u);
  EXPECT_TRUE(to_16k({}, 44100).empty());
  EXPECT_TRUE(to_16k(std::vector<float>{1, 2}, 0).empty());
}

TEST(To16k, UpsamplingHitsEveryInputSampleOnEvenOutputs) {
  const auto input = noise(400, 3);
  const auto output = to_16k(input, 8000);
  ASSERT_EQ(output.size(), 800u);
  // At 8 kHz output 2i falls exactly on input i; the odd outputs between them are not checked
  // here.
  for (std::size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(output[2 * i], input[i], 1e-6f) << i;
}

TEST(To16k, ConstantStaysConstantOnTheInterpolatingPath) {
  for (std::uint32_t rate : {8000u, 22050u, 24000u, 44100u, 44101u}) {
    const auto output = to_16k(std::vector<float>(5000, 0.3f), rate);
    // Without this an empty result would pass, as the loop below would check nothing.
    ASSERT_FALSE(output.empty());
    for (float v : output) ASSERT_NEAR(v, 0.3f, 1e-6f) << rate;
  }
}

TEST(To16k, MatchesTheFormulaWithinOneUlp) {
  // 44.1 kHz and 22.05 kHz take the phase tables; 44101 Hz has too many
  // phases for them and computes every weight.
  for (std::uint32_t rate : {44100u, 22050u, 11025u, 44101u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    // The extra 17 samples leave an incomplete last group at the whole ratios: two samples at
    // 48000 and five at 96000.
    const auto input = noise(rate * 3 + 17, rate);
    const auto expected = reference::to_16k(input, rate);
    const auto actual = to_16k(input, rate);
    ASSERT_EQ(actual.size(), expected.size());
    std::size_t exact = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_LE(ulps(actual[i], expected[i]), 1) << i << ": " << actual[i] << " vs " << expected[i];
      exact += actual[i] == expected[i];
    }
    // Integer division rounds the bound down: 48006 outputs need 47957 exact matches, leaving room
    // for 49 that are one unit off.
    EXPECT_GE(exact, actual.size() * 999 / 1000);
    // Only the phase-table rates may differ from the reference at all; whole ratios and 44101 must
    // match it exactly.
    if (rate == 44101 || rate % 16000 == 0) {
      EXPECT_EQ(exact, actual.size());
    }
  }
}

TEST(Resampler16k, GrowingInputGivesWhatTheWholeInputGives) {
  for (std::uint32_t rate : {16000u, 48000u, 32000u, 44100u, 8000u, 22050u, 44101u}) {
    SCOPED_TRACE(rate);
    const auto input = noise(30000, 7);
    Resampler16k resampler(rate);
    std::mt19937 random(rate);
    std::size_t fed = 0;
    while (fed < input.size()) {
      // The chunk size can be 0, so empty appends are covered too. The explicit size_t is needed
      // because std::min cannot deduce one type from two different ones.
      const std::size_t chunk = std::min<std::size_t>(input.size() - fed, random() % 1500);
      resampler.append(std::span<const float>(input).subspan(fed, chunk));
      fed += chunk;
      const auto prefix = std::span<const float>(input).first(fed);
      const std::vector<float> whole = to_16k(prefix, rate);
      // Reading the result between appends must neither close the unfinished tail nor disturb
      // later output, so it is compared exactly with a fresh run over the same prefix.
      ASSERT_EQ(resampler.result(), whole) << "after " << fed;
      // The last samples alone, the tail still open included.
      const std::size_t last = std::min<std::size_t>(whole.size(), random() % 40);
      ASSERT_EQ(resampler.latest(last), std::vector<float>(whole.end() - static_cast<std::ptrdiff_t>(last), whole.end()))
          << "after " << fed;
      float peak = 0;
      // The peak is taken over the raw input, not the resampled output, whose averaging could
      // lower it.
      for (float sample : prefix) peak = std::max(peak, std::abs(sample));
      ASSERT_EQ(resampler.input_peak(), peak) << "after " << fed;
    }
    EXPECT_EQ(resampler.take(), to_16k(input, rate));
    // take() hands over the finished output and also resets the peak.
    EXPECT_EQ(resampler.input_peak(), 0.0f);
  }
}

}  // namespace
}  // namespace velquin::audio
