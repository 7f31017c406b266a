#include "engine/whisper_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/data_dirs.h"
#include "engine/final_transcription.h"
#include "engine/model_choice.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "platform/memory.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

constexpr const char* kPhrase = "olá vírgula tudo bem ponto final";

std::vector<float> tone(std::size_t count, float amplitude = 0.1f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  return samples;
}

class WhisperRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELQUIN_TEST_DEVICE_TIER", "capable");
    clear_is_downloaded_cache();
    clear_installed_cache();
  }
  void TearDown() override {
    clear_is_downloaded_cache();
    clear_installed_cache();
  }

  SpeechEngine engine(const std::string& language = "pt") {
    return build_speech_engine(models_dir(), language, false, "", "");
  }

  testing::IsolatedHome home_;
  testing::ScopedEnv env_;
};

TEST_F(WhisperRuns, ScriptedModelGivesItsPhraseThroughTheFinalTranscription) {
  testing::make_whisper_model(models_dir() / "ggml-large-v3-turbo.bin", {.phrase = kPhrase});
  const SpeechEngine e = engine();
  auto text = transcribe_final(e, tone(16000));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kPhrase);
}

}  // namespace
}  // namespace velquin
