// The final model loaded ahead of the first dictation: which model, into
// which slot, what a failure says and what it leaves behind.
#include "engine/model_preload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "catalog/catalog.h"
#include "engine/final_transcription.h"
#include "engine/model_choice.h"
#include "util/same_path.h"
#include "engine_test.h"
#include "log_capture.h"
#include "pool_drain.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;

// The log targets expected: kLib for the preload task's warning, kEngine for the line that reports
// a loaded model.
const std::string kLib = "velquin_lib";
const std::string kEngine = "velquin_lib::engine";

// A 440 Hz sine with a peak of 0.1 at 16,000 samples a second, so tone(16000) is one second of
// sound.
std::vector<float> tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.1f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  return samples;
}

// Counts loads by their log line, so it depends on that line's target and opening words. A change
// to either would make the count zero.
std::size_t whisper_loads(const testing::LogCapture& logs) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) {
    if (line.target == kEngine && line.text.starts_with("Modelo Whisper pronto: ")) ++count;
  }
  return count;
}

// The held model's state, which only a load replaces.
const void* held_state(WhisperSlot& slot) {
  // The lock ends with this function, so the returned address is good only for comparing and must
  // not be read through. An empty slot gives null.
  auto held = slot.lock();
  return held->has_value() ? static_cast<const void*>((*held)->state.get()) : nullptr;
}

// Returns a copy of the path, which stays valid after the slot is unlocked.
std::optional<fs::path> held_path(WhisperSlot& slot) {
  auto held = slot.lock();
  if (!held->has_value()) return std::nullopt;
  return (*held)->path;
}

// Leaves the slot as a run that threw while holding it would; later loads into it are then
// refused.
void poison(WhisperSlot& slot) {
  try {
    // The guard needs a name and must live inside the try, so that it is destroyed while the
    // exception is unwinding.
    auto held = slot.lock();
    throw std::runtime_error("a run failed inside");
  } catch (const std::runtime_error&) {
  }
}

class ModelPreload : public testing::EngineTest {
 protected:
  ModelPreload() : EngineTest(16ULL << 30, 2, "capable") {}

  // With no preference given, the choice is left to what is installed.
  SpeechEngine engine(const std::string& preferred = "") {
    return build_speech_engine(models_dir(), "pt", false, preferred);
  }
};

TEST_F(ModelPreload, ThePreferredWhisperFileIsLoadedOnceAndServesTheFirstDictation) {
  const fs::path small =
      testing::make_whisper_model(models_dir() / "ggml-small.bin", {.phrase = "um"});
  // The preference is a catalogue id, not the file name ggml-small.bin.
  const SpeechEngine e = engine("whisper-small");
  // Opened before the first preload so that its load line is captured and counted.
  testing::LogCapture logs(spdlog::level::info);

  ASSERT_TRUE(preload_active_model(e));
  ASSERT_TRUE(held_path(*e.final_slot));
  EXPECT_TRUE(same_path(*held_path(*e.final_slot), small));
  const void* loaded = held_state(*e.final_slot);

  ASSERT_TRUE(preload_active_model(e));
  EXPECT_EQ(held_state(*e.final_slot), loaded) << "a second preload of the same file loaded again";
  EXPECT_EQ(*transcribe_final(e, tone(16000)), "um");
  EXPECT_EQ(held_state(*e.final_slot), loaded);
  // Two preloads and one dictation together cost a single load.
  EXPECT_EQ(whisper_loads(logs), 1u);
  EXPECT_FALSE(e.live_slot->lock()->has_value()) << "the live model is not preloaded";
}

TEST_F(ModelPreload, TheTaskLogsAFailureAndNothingWhenNoModelIsInstalled) {
  struct Case {
    const char* what;
    std::optional<testing::WhisperFixture> model;  // written as ggml-base.bin
    std::string warning;                           // empty: no line at all
  };
  const Case cases[] = {
      {"no model installed", std::nullopt, ""},
      {"a usable model", testing::WhisperFixture{}, ""},
      {"a file that is no Whisper model", testing::WhisperFixture{.variant = "bad-magic"},
       "Pré-carga do modelo: O arquivo não é um modelo Whisper reconhecível."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a file that is not there is no error, so the first case passes through here as
    // well.
    fs::remove(models_dir() / "ggml-base.bin");
    if (c.model) testing::make_whisper_model(models_dir() / "ggml-base.bin", *c.model);
    // Without this the list cached in the previous case could still be used, and the wrong model
    // would be expected.
    clear_installed_cache();
    const SpeechEngine e = engine();
    runtime::BlockingPool pool(1);
    testing::LogCapture logs(spdlog::level::info);

    spawn_model_preload(e, pool);
    // The preload runs on the pool's thread, so it must have finished before the log lines and the
    // slot are read.
    ASSERT_TRUE(testing::drain(pool));

    std::vector<std::string> warnings;
    // Lines below warning level are left out, so a successful load does not count as a complaint.
    for (const auto& line : logs.lines()) {
      if (line.level >= spdlog::level::warn) warnings.push_back(line.target + ": " + line.text);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{kLib + ": " + c.warning});
    }
    // Only the usable model may end up in the slot. "good" is the variant of a fixture that names
    // none, as in the second case.
    EXPECT_EQ(held_path(*e.final_slot).has_value(), c.model && c.model->variant == "good");
  }
}

TEST_F(ModelPreload, WhisperLoadFailuresKeepWhatTheSlotHeld) {
  const fs::path base = testing::make_whisper_model(models_dir() / "ggml-base.bin");
  const fs::path cut =
      testing::make_whisper_model(models_dir() / "cut.bin", {.variant = "truncated"});
  fs::create_directories(models_dir() / "folder.bin");
  const SpeechEngine e = engine();
  // Fills the slot first, so that each failure below has a loaded model it could lose.
  ASSERT_TRUE(preload_whisper_model(*e.final_slot, base));
  const void* loaded = held_state(*e.final_slot);

  const struct {
    fs::path path;
    const char* error;
  } cases[] = {
      {models_dir() / "missing.bin", "Modelo de voz não encontrado."},
      {models_dir() / "folder.bin", "Modelo de voz não encontrado."},
      {cut, "O arquivo do modelo está incompleto."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Result<void> result = preload_whisper_model(*e.final_slot, c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(held_state(*e.final_slot), loaded);
  }

  // Done last because the slot is unusable afterwards: even the good file it already holds is
  // refused.
  poison(*e.final_slot);
  const Result<void> poisoned = preload_whisper_model(*e.final_slot, base);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "Modelo indisponível");
}

TEST_F(ModelPreload, APackagePreloadLeavesTheWhisperModelInTheFinalSlot) {
  const fs::path base = testing::make_whisper_model(models_dir() / "ggml-base.bin");
  const SpeechEngine e = engine("parakeet-tdt-0.6b-v3");
  // The engine prefers the package, so the Whisper model is put into the slot by naming its path
  // directly.
  ASSERT_TRUE(preload_whisper_model(*e.final_slot, base));
  const void* loaded = held_state(*e.final_slot);
  // A complete package by its file sizes; its contents are no ONNX model.
  const ParakeetPackage* package = find_parakeet_package("parakeet-tdt-0.6b-v3");
  ASSERT_NE(package, nullptr);
  for (const auto& file : package->files) {
    testing::make_sparse_file(models_dir() / "parakeet-tdt-0.6b-v3" / std::string(file.name),
                              file.min_size_bytes);
  }
  clear_installed_cache();
  // Makes sure the package is the model chosen, so the failure below comes from loading it and not
  // from finding none.
  ASSERT_TRUE(same_path(*resolve_model_path(e), models_dir() / "parakeet-tdt-0.6b-v3"));

  const Result<void> result = preload_active_model(e);
  ASSERT_FALSE(result) << "a package of sparse files cannot load";
  // Only the opening words are checked, which leaves the detail of the load failure free.
  EXPECT_TRUE(result.error().starts_with("Falha ao")) << result.error();
  // The failed package load must not have emptied or replaced the Whisper model.
  EXPECT_EQ(held_state(*e.final_slot), loaded);
}

}  // namespace
}  // namespace velquin
