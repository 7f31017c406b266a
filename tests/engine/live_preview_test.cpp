/*
 * Checks the live preview step of dictation: whether a model runs at all, which samples it gets,
 * what becomes of its text and which installed model is chosen. Most tests hand live_preview_step
 * a FakeRun, which records each window and returns a set answer, so that "no run" can be told from
 * "a run without text". A result has three outcomes: an error, a success without text, or a
 * success holding text. Models are sparse files laid in an isolated directory, and a test that
 * changes them after a lookup has to empty the installed-model cache first. The last test leaves
 * the transcriber out and runs a generated model for real.
 */
#include "engine/live_preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "engine/model_choice.h"
#include "engine/whisper_runs.h"
#include "engine_test.h"
#include "isolated_dirs.h"
#include "platform/memory.h"
#include "util/same_path.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;

// A sine wave of the same peak would measure only about 0.707 of it, so the cases below could not
// name their level directly. A count of zero gives an empty vector.
std::vector<float> steady(std::size_t count, float level) {
  // A square wave of +/- level has exactly that root-mean-square level.
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 2 == 0) ? level : -level;
  return samples;
}

// Records each run's window and answers with a fixed text.
struct FakeRun {
  // Read when the run happens, so a test can change it between steps and reuse the same FakeRun.
  Result<std::string> answer = std::string("olá mundo");
  // One entry per run, never cleared, so its size is the number of runs so far.
  std::vector<std::vector<float>> windows;

  // The lambda keeps a pointer to this FakeRun, which must therefore outlive the step. The window
  // is copied because a span only views the caller's samples.
  LiveTranscriber fn() {
    return [this](const SpeechEngine&, std::span<const float> window, bool live) {
      EXPECT_TRUE(live);
      windows.emplace_back(window.begin(), window.end());
      return answer;
    };
  }
};

class LivePreviewStep : public testing::EngineTest {
 protected:
  // 16 GiB and two processors are simulated, but the forced tier decides, so the host machine has
  // no say.
  LivePreviewStep() : EngineTest(16ULL << 30, 2, "capable") {}

  SpeechEngine engine(const std::string& language = "pt", bool auto_detect = false) {
    return build_speech_engine(models_dir(), language, auto_detect, "");
  }
  // Sizes only matter to the file tests; the fake run never reads them.
  void install(const std::string& name) { testing::make_sparse_file(models_dir() / name, 2 << 20); }
};

TEST_F(LivePreviewStep, LengthAndLevelDecideWhetherTheModelRuns) {
  install("ggml-tiny.bin");
  struct Case {
    std::size_t samples;
    float level;
    bool runs;
  };
  // At 16,000 samples a second, 12,800 samples are 0.8 s: that length runs and one sample less
  // does not. The level floor is pinned only to lie between 0.005 and 0.007.
  const Case cases[] = {
      {12'799, 0.1f, false},  {12'800, 0.1f, true},  {0, 0.1f, false},
      {32'000, 0.005f, false}, {32'000, 0.007f, true}, {32'000, 0.0f, false},
  };
  for (const Case& c : cases) {
    FakeRun run;
    const LivePreview result = live_preview_step(engine(), steady(c.samples, c.level), run.fn());
    // A skipped run is still a success; only the optional inside it is empty.
    ASSERT_TRUE(result) << c.samples;
    EXPECT_EQ(run.windows.size(), c.runs ? 1u : 0u) << c.samples << " at " << c.level;
    EXPECT_EQ(result->has_value(), c.runs) << c.samples << " at " << c.level;
  }
}

TEST_F(LivePreviewStep, OnlyTheLastEightSecondsAreTranscribed) {
  install("ggml-tiny.bin");
  // 20 s of audio. The window holds 128,000 samples, so it starts at 320,000 - 128,000 = 192,000.
  std::vector<float> samples(320'000, 0.0f);
  for (std::size_t i = 192'000; i < samples.size(); ++i) samples[i] = 0.05f;
  samples[191'999] = 0.9f;  // just outside the window
  samples[192'000] = 0.3f;  // its first sample
  FakeRun run;
  ASSERT_TRUE(live_preview_step(engine(), samples, run.fn()));
  ASSERT_EQ(run.windows.size(), 1u);
  ASSERT_EQ(run.windows[0].size(), kLiveWindowSamples);
  // A window starting one sample early would open with 0.9, and one starting late with 0.05.
  EXPECT_EQ(run.windows[0].front(), 0.3f);
  EXPECT_EQ(run.windows[0].back(), 0.05f);

  // A loud start does not lift a quiet window above the floor.
  std::vector<float> quiet_end = steady(200'000, 0.5f);
  // 200,000 - 128,000 = 72,000, so the whole window is quiet. Measured over all the samples the
  // level would be about 0.3, far above the floor.
  for (std::size_t i = 72'000; i < quiet_end.size(); ++i) quiet_end[i] = 0.001f;
  FakeRun quiet;
  EXPECT_FALSE(live_preview_step(engine(), quiet_end, quiet.fn())->has_value());
  EXPECT_TRUE(quiet.windows.empty());
}

TEST_F(LivePreviewStep, TextIsTrimmedAndBlankOrFailedRunsAreTold) {
  install("ggml-tiny.bin");
  FakeRun run;
  // The no-break space and the em space are outside ASCII, so trimming ASCII blanks alone would
  // leave them. The space between the words has to stay.
  run.answer = std::string("\u00a0 olá vírgula \u2003\n");
  LivePreview result = live_preview_step(engine(), steady(16'000, 0.1f), run.fn());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, "olá vírgula");

  // Nothing is left after trimming, which counts as a success without text and not as an error.
  run.answer = std::string(" \u3000\t ");
  result = live_preview_step(engine(), steady(16'000, 0.1f), run.fn());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());

  // The transcriber's error has to come through word for word.
  run.answer = make_error("Falha na transcrição: x");
  result = live_preview_step(engine(), steady(16'000, 0.1f), run.fn());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Falha na transcrição: x");
}

TEST_F(LivePreviewStep, NoUsableLiveModelGivesNothingWithoutARun) {
  // No model at all.
  FakeRun none;
  EXPECT_FALSE(live_preview_step(engine(), steady(16'000, 0.1f), none.fn())->has_value());
  // Only a complete Parakeet-family package: a directory, never a Whisper run.
  const ParakeetPackage* package = find_parakeet_package("parakeet-tdt-0.6b-v3");
  ASSERT_NE(package, nullptr);
  for (const PackageFile& file : package->files) {
    testing::make_sparse_file(models_dir() / "parakeet-tdt-0.6b-v3" / std::string(file.name),
                              file.min_size_bytes + 1);
  }
  // The step above may have left a list made before the package existed.
  clear_installed_cache();
  // Shows that the package is complete and can be chosen, so the missing preview below is due to
  // the live model rule.
  ASSERT_TRUE(resolve_model_path(engine()));
  FakeRun parakeet;
  EXPECT_FALSE(live_preview_step(engine(), steady(16'000, 0.1f), parakeet.fn())->has_value());
  EXPECT_TRUE(parakeet.windows.empty());
}

TEST_F(LivePreviewStep, EnglishOnlyModelsServeOnlyEnglishDictation) {
  install("ggml-tiny.en.bin");
  install("ggml-base.en.bin");
  install("ggml-small.bin");
  EXPECT_EQ(*live_model_path(engine("en")), models_dir() / "ggml-tiny.en.bin");
  // A regional form of English counts as English too.
  EXPECT_EQ(*live_model_path(engine("en_US")), models_dir() / "ggml-tiny.en.bin");
  EXPECT_EQ(*live_model_path(engine("pt")), models_dir() / "ggml-small.bin");
  EXPECT_EQ(*live_model_path(engine("multi")), models_dir() / "ggml-small.bin");
  // With auto-detection on, the speech may be in another language, so the English-only files are
  // passed over even for "en".
  EXPECT_EQ(*live_model_path(engine("en", true)), models_dir() / "ggml-small.bin");

  // With only English-only files, a Portuguese dictation gets no preview.
  fs::remove(models_dir() / "ggml-small.bin");
  clear_installed_cache();
  EXPECT_FALSE(live_model_path(engine("pt")));
  FakeRun run;
  EXPECT_FALSE(live_preview_step(engine("pt"), steady(16'000, 0.1f), run.fn())->has_value());
  EXPECT_TRUE(run.windows.empty());
  // The same files do serve English, which shows that the refusal above came from the language.
  EXPECT_TRUE(live_preview_step(engine("en"), steady(16'000, 0.1f), run.fn())->has_value());

  EXPECT_TRUE(english_only_model("ggml-medium.en.bin"));
  EXPECT_TRUE(english_only_model(models_dir() / "ggml-base.en.bin"));
  EXPECT_FALSE(english_only_model("ggml-large-v3-turbo.bin"));
  EXPECT_FALSE(english_only_model("parakeet-tdt-0.6b-v3"));
}

TEST_F(LivePreviewStep, RealRunWithTheLiveModel) {
  testing::make_whisper_model(models_dir() / "ggml-tiny.bin", {.phrase = "prévia ao vivo"});
  const SpeechEngine e = engine();
  // No transcriber is passed, so the step uses its own and loads the generated model.
  const LivePreview result = live_preview_step(e, steady(16'000, 0.1f));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, "prévia ao vivo");
  EXPECT_TRUE(same_path((*e.live_slot->lock())->path, models_dir() / "ggml-tiny.bin"));
  // A preview must load into the live slot only and leave the final one empty.
  EXPECT_FALSE(e.final_slot->lock()->has_value());
}

}  // namespace
}  // namespace velquin
