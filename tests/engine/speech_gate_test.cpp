#include <gtest/gtest.h>

#include <vector>

#include "engine/final_transcription.h"

namespace velquin {
namespace {

using Verdict = SpeechGate::Verdict;

// A recording made of 320-sample frames, each a constant of the given level
// (the level of a constant frame is its absolute value).
std::vector<float> frames(const std::vector<std::pair<std::size_t, float>>& runs) {
  std::vector<float> samples;
  for (const auto& [count, level] : runs) samples.insert(samples.end(), count * 320, level);
  return samples;
}

TEST(SpeechGate, ShortAndSilentRecordings) {
  EXPECT_EQ(speech_gate({}).verdict, Verdict::empty);
  EXPECT_EQ(speech_gate(std::vector<float>(16000, 0.0f)).verdict, Verdict::no_speech);

  const auto loud_short = std::vector<float>(200, 0.01f);
  const SpeechGate whole = speech_gate(loud_short);
  EXPECT_EQ(whole.verdict, Verdict::speech);
  EXPECT_EQ(whole.samples.size(), 200u);
  EXPECT_EQ(speech_gate(std::vector<float>(200, 0.003f)).verdict, Verdict::no_speech);
  EXPECT_EQ(speech_gate(std::vector<float>(319, 0.004f)).verdict, Verdict::no_speech);

  // Five frames can never reach six voiced frames, however loud.
  EXPECT_EQ(speech_gate(std::vector<float>(1600, 0.9f)).verdict, Verdict::no_speech);
  EXPECT_EQ(speech_gate(std::vector<float>(1601, 0.9f)).verdict, Verdict::speech);
  // A peak below the floor is silence.
  EXPECT_EQ(speech_gate(frames({{50, 0.0039f}})).verdict, Verdict::no_speech);
}

TEST(SpeechGate, SteadySoundIsKeptWhole) {
  std::vector<float> samples = frames({{40, 0.01f}});
  samples.resize(samples.size() - 100);  // a short last frame
  const SpeechGate gate = speech_gate(samples);
  ASSERT_EQ(gate.verdict, Verdict::speech);
  EXPECT_EQ(gate.samples, samples);
}

TEST(SpeechGate, SpeechIsTrimmedWithFourFramesOfMargin) {
  // Speech from frame 50 to 120 of 300 frames over a quiet background.
  std::vector<float> samples = frames({{50, 0.001f}, {71, 0.2f}, {179, 0.001f}});
  samples[50 * 320] = 0.2f;  // marks where the kept part must begin
  const SpeechGate gate = speech_gate(samples);
  ASSERT_EQ(gate.verdict, Verdict::speech);
  ASSERT_EQ(gate.samples.size(), 40000u - 14720u);
  EXPECT_TRUE(std::equal(gate.samples.begin(), gate.samples.end(), samples.begin() + 14720));

  // Voiced frames at the very edges keep what exists.
  const SpeechGate edges = speech_gate(frames({{10, 0.2f}, {20, 0.001f}}));
  EXPECT_EQ(edges.samples.size(), 14u * 320);
  const auto tail = frames({{20, 0.001f}, {10, 0.2f}});
  EXPECT_EQ(speech_gate(tail).samples.size(), 14u * 320);
  // Fewer than six voiced frames after the threshold: no speech.
  EXPECT_EQ(speech_gate(frames({{30, 0.001f}, {5, 0.2f}, {30, 0.001f}})).verdict,
            Verdict::no_speech);
}

TEST(SpeechGate, ThresholdFromNoiseAndPeak) {
  // 100 frames: the noise estimate is the level at sorted index 20.
  // [30 noise][10 just below t][10 just above t][10 peak][40 noise]: the kept
  // part starts four frames before the first frame above t (frame 40).
  const struct {
    float noise, peak, threshold;
  } cases[] = {
      {0.001f, 0.2f, 0.004f},  // 3 * noise below the floor
      {0.02f, 0.3f, 0.06f},    // 3 * noise
      {0.05f, 0.3f, 0.08f},    // capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    const auto samples = frames({{30, c.noise},
                                 {10, c.threshold * 0.99f},
                                 {10, c.threshold * 1.01f},
                                 {10, c.peak},
                                 {40, c.noise}});
    const SpeechGate gate = speech_gate(samples);
    ASSERT_EQ(gate.verdict, Verdict::speech);
    EXPECT_EQ(gate.samples.size(), (64u - 36u) * 320u);
    EXPECT_EQ(gate.samples.front(), samples[36 * 320]);
  }
  // Noise at half the peak or more: the floor is the threshold.
  const auto loud_noise = frames({{30, 0.1f}, {10, 0.15f}, {30, 0.1f}});
  EXPECT_EQ(speech_gate(loud_noise).samples.size(), loud_noise.size());
}

}  // namespace
}  // namespace velquin
