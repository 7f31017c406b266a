// The final transcription with Parakeet-family packages in the models
// directory: each catalogue entry dictates, and only one kind of final model
// stays loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/model_files.h"
#include "engine/final_transcription.h"
#include "engine/model_choice.h"
#include "engine_test.h"
#include "parakeet_fixture.h"
#include "recognizer/parakeet.h"
#include "util/same_path.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

// Keeps the process-wide recognizer out of the way between tests. The recognizer is reached
// through the free function parakeet_slot(), not through an engine, so a model left there by one
// test would still be there when the next one asks whether anything was loaded.
class ParakeetFinal : public testing::EngineTest {
 protected:
  ParakeetFinal() : EngineTest(16ULL << 30, 2, "capable") {}
  void SetUp() override {
    EngineTest::SetUp();
    // Starting from an empty slot is what gives a later recognizer_loaded() its meaning: true can
    // then only come from the test's own run.
    drop_parakeet_model();
  }
  void TearDown() override {
    drop_parakeet_model();
    EngineTest::TearDown();
  }

  // The directory takes its name from fixture.package, which in these tests is also the model id
  // given to the engine.
  std::filesystem::path install(const testing::ParakeetFixture& fixture) {
    return testing::make_parakeet_package(models_dir() / fixture.package, fixture);
  }

  // The lock is a temporary that ends with the return statement, so asking never keeps the slot
  // held during a later transcription.
  static bool recognizer_loaded() { return parakeet_slot().lock()->has_value(); }
};

struct CatalogueCase {
  std::string model_id;
  std::string language;
  testing::ParakeetFixture fixture;
};

TEST_F(ParakeetFinal, EveryParakeetEntryOfTheCatalogueDictates) {
  const std::vector<CatalogueCase> cases = {
      {"parakeet-tdt-0.6b-v3", "pt",
       {"parakeet-tdt-0.6b-v3", "good", "olá vírgula tudo bem ponto de interrogação"}},
      {"fluid-speech-pro", "pt", {"fluid-speech-pro", "good", "bom dia a todos os amigos"}},
      {"parakeet-ctc-0.6b", "en", {"parakeet-ctc-0.6b", "metaspace", "hello world"}},
  };
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.model_id);
    // Each package is installed alone and removed at the end of its turn, so a case cannot pass by
    // using the package of another.
    const auto package = install(c.fixture);
    // The generated files pass the catalogue's package rule as they are.
    EXPECT_TRUE(validate_model_file(package));
    const SpeechEngine e = build_speech_engine(models_dir(), c.language, false, c.model_id);
    auto path = resolve_model_path(e);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(same_path(*path, package));

    auto text = transcribe_final(e, testing::steady_tone(16000));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.fixture.phrase);
    std::filesystem::remove_all(package);
    // The next turn installs another package in the same directory, so what was remembered about
    // installed models has to go along with the files.
    clear_installed_cache();
  }
}

// Goes from Whisper to Parakeet and back on a single engine, since each direction has its own
// release to do: the engine's final slot in one, the shared recognizer slot in the other.
TEST_F(ParakeetFinal, OnlyOneKindOfFinalModelStaysLoaded) {
  testing::make_whisper_model(models_dir() / "ggml-base.bin", {.phrase = "um"});
  install({"parakeet-tdt-0.6b-v3", "good", "hello world"});
  const SpeechEngine e = build_speech_engine(models_dir(), "pt", false, "whisper-base");

  ASSERT_EQ(*transcribe_final(e, testing::steady_tone(16000)), "um");
  EXPECT_TRUE(e.final_slot->lock()->has_value());

  set_engine_preferred_model(e, "parakeet-tdt-0.6b-v3");
  auto text = transcribe_final(e, testing::steady_tone(16000));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
  EXPECT_FALSE(e.final_slot->lock()->has_value()) << "the Whisper model stayed loaded";
  EXPECT_TRUE(recognizer_loaded());

  set_engine_preferred_model(e, "whisper-base");
  ASSERT_EQ(*transcribe_final(e, testing::steady_tone(16000)), "um");
  EXPECT_FALSE(recognizer_loaded()) << "the recognizer stayed loaded";
  EXPECT_TRUE(e.final_slot->lock()->has_value());
}

// The package is installed and preferred, so an empty recognizer slot afterwards can only mean
// that the silent second ended the run before the load.
TEST_F(ParakeetFinal, ASilentRecordingLoadsNoRecognizer) {
  install({"parakeet-tdt-0.6b-v3", "good", "hello world"});
  const SpeechEngine e = build_speech_engine(models_dir(), "pt", false, "parakeet-tdt-0.6b-v3");
  auto text = transcribe_final(e, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
  EXPECT_FALSE(recognizer_loaded());
}

// The package variant lacks one state output, so the failure comes while transcribing. The whole
// message is compared, to catch a prefix added or a detail lost on the way up.
TEST_F(ParakeetFinal, ARecognizerErrorReachesTheCallerUnchanged) {
  install({"parakeet-tdt-0.6b-v3", "no-state-output", "hello world"});
  const SpeechEngine e = build_speech_engine(models_dir(), "pt", false, "parakeet-tdt-0.6b-v3");
  auto text = transcribe_final(e, testing::steady_tone(16000));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "Falha ao transcrever com o Parakeet: Model error: Failed to update state_c: the model "
            "has no output named output_states_2");
}

}  // namespace
}  // namespace velquin
