// Hardware tier, recommendation and the model choice for a dictation.

#include <gtest/gtest.h>

#include "catalog/data_dirs.h"
#include "engine/hardware.h"
#include "engine/model_choice.h"
#include "engine/recommendation.h"
#include "engine/speech_engine.h"
#include "engine_test.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "platform/memory.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
// The unsigned 64-bit type carries into products such as 64 * GiB, which would not fit in 32 bits.
constexpr std::uint64_t GiB = 1073741824ULL;
// These two are the log targets that LogCapture::contains matches together with level and text, so
// they must equal what the engine code logs under.
const std::string kHardware = "velquin_lib::engine::hardware";
const std::string kEngine = "velquin_lib::engine";

class Choice : public testing::EngineTest {
 protected:
  // 16 GiB lies above both memory limits that MeasuredTierAtTheThresholds pins down, so a test
  // that needs the limited tier has to set the environment variable or a smaller memory.
  Choice() : EngineTest(16 * GiB, 8, std::nullopt) {}

  // Each call builds a fresh engine with its own cells. Mind the order: auto_detect is last here
  // so that it can be left out, but comes before the preferred model in build_speech_engine.
  SpeechEngine engine(const std::string& language, const std::string& preferred = "",
                      bool auto_detect = false) {
    return build_speech_engine(models_dir(), language, auto_detect, preferred);
  }
  // Makes a sparse file of 2 << 20 = 2,097,152 bytes with no model data in it. That is enough for
  // tests that only choose a path and never load the model.
  void install(const std::string& name) { testing::make_sparse_file(models_dir() / name, 2 << 20); }
};

TEST_F(Choice, ForcedTierFromTheEnvironment) {
  // With 64 GiB the measurement says capable, so a limited result in the loop can only come from
  // the variable. The match ignores case but takes the whole value: a space before or after
  // "limited" is enough to miss.
  memory_.set_memory_bytes(64 * GiB);
  const std::pair<const char*, bool> cases[] = {
      {"limited", true},   {"LIMITED", true},   {"LiMiTeD", true}, {"", false},
      {"capable", false},  {"limited ", false}, {" limited", false}, {"limit", false},
  };
  for (const auto& [value, limited] : cases) {
    env_.set("VELQUIN_TEST_DEVICE_TIER", value);
    testing::LogCapture logs;
    EXPECT_EQ(is_limited_hardware(), limited) << "'" << value << "'";
    // Even a forced limited tier logs nothing; the info line belongs to a measured one.
    EXPECT_TRUE(logs.lines().empty());
  }
  // A value that is not UTF-8 is ignored and the machine measured.
  env_.set("VELQUIN_TEST_DEVICE_TIER", "limited\xff");
  // One memory size would prove little. The answer turning from limited at 4 GiB to capable at 64
  // GiB shows that it follows the machine and not the variable.
  memory_.set_memory_bytes(4 * GiB);
  EXPECT_TRUE(is_limited_hardware());
  memory_.set_memory_bytes(64 * GiB);
  EXPECT_FALSE(is_limited_hardware());
}

TEST_F(Choice, MeasuredTierAtTheThresholds) {
  struct Case {
    std::optional<std::uint64_t> memory;
    unsigned processors;
    bool limited;
    const char* line;  // info line, or empty
  };
  // Two inclusive limits show here: up to 8 GiB is limited whatever the processor count, and up to
  // 12 GiB is limited with at most 4 processors. One byte more, or a fifth processor at 12 GiB,
  // makes the machine capable. The last case has 6.25 GiB, an exact tie that is printed as 6.2.
  const Case cases[] = {
      {8 * GiB, 16, true, "Hardware limitado detectado (~8.0 GB RAM, 16 CPUs)."},
      {8 * GiB + 1, 8, false, ""},
      {12 * GiB, 4, true, "Hardware limitado detectado (~12.0 GB RAM, 4 CPUs)."},
      {12 * GiB + 1, 4, false, ""},
      {12 * GiB, 5, false, ""},
      {10 * GiB, 0, true, "Hardware limitado detectado (~10.0 GB RAM, 4 CPUs)."},  // unknown count = 4
      {6 * GiB + GiB / 4, 2, true, "Hardware limitado detectado (~6.2 GB RAM, 2 CPUs)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(*c.memory) + " bytes, " + std::to_string(c.processors));
    memory_.set_memory_bytes(c.memory);
    memory_.set_processors(c.processors);
    testing::LogCapture logs;
    EXPECT_EQ(is_limited_hardware(), c.limited);
    // Tests the first character, so "" means that no line is expected, and then the log must be
    // wholly empty.
    if (*c.line) {
      EXPECT_TRUE(logs.contains(spdlog::level::info, kHardware, c.line));
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST_F(Choice, UnknownMemoryCountsAsCapable) {
  memory_.set_memory_bytes(std::nullopt);
  // A single processor would count towards limited if the memory were known and at most 12 GiB;
  // without a memory figure it does not matter.
  memory_.set_processors(1);
  testing::LogCapture logs;
  EXPECT_FALSE(is_limited_hardware());
  EXPECT_TRUE(logs.contains(spdlog::level::debug, kHardware,
                            "Memória física desconhecida; tratando como máquina capaz."));
}

TEST_F(Choice, RecommendationMarksForEachTier) {
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited" : "capable");
    auto catalog = model_catalog();
    // Plants old marks to show that mark_recommended replaces them instead of adding to them.
    // Whichever model sits at index 5, the loop below compares its whole list, so a leftover
    // "stale" fails the test.
    catalog[5].recommended_for = {"stale"};
    catalog[5].is_recommended = true;
    mark_recommended(catalog, limited);
    // Each tier marks exactly two models: a multilingual one for "pt" and "multi", and an
    // English-only one for "en".
    const std::string multi = limited ? "whisper-small" : "whisper-large-v3-turbo";
    const std::string english = limited ? "whisper-base-en" : "whisper-small-en";
    for (const ModelInfo& m : catalog) {
      if (m.model_id == multi) {
        EXPECT_EQ(m.recommended_for, (std::vector<std::string>{"pt", "multi"}));
        EXPECT_TRUE(m.is_recommended);
      } else if (m.model_id == english) {
        EXPECT_EQ(m.recommended_for, std::vector<std::string>{"en"});
        EXPECT_TRUE(m.is_recommended);
      } else {
        EXPECT_TRUE(m.recommended_for.empty()) << m.model_id;
        EXPECT_FALSE(m.is_recommended) << m.model_id;
      }
    }
  }
}

// Region suffixes with either separator are accepted, so "en-GB" and "en_US" choose as English.
// Other languages, and an empty one, get the multilingual model of the tier.
TEST_F(Choice, RecommendedModelPerLanguageAndTier) {
  const struct {
    const char* language;
    const char* tier;
    const char* id;
  } cases[] = {
      {"en", "capable", "whisper-small-en"},       {"en-GB", "limited", "whisper-base-en"},
      {"en_US", "capable", "whisper-small-en"},    {"pt", "capable", "whisper-large-v3-turbo"},
      {"pt-BR", "capable", "whisper-large-v3-turbo"}, {"pt", "limited", "whisper-small"},
      {"multi", "capable", "whisper-large-v3-turbo"}, {"multi", "limited", "whisper-small"},
      {"es", "limited", "whisper-small"},          {"", "capable", "whisper-large-v3-turbo"},
  };
  for (const auto& c : cases) {
    env_.set("VELQUIN_TEST_DEVICE_TIER", c.tier);
    const ModelInfo m = recommended_model(c.language);
    EXPECT_EQ(m.model_id, c.id) << c.language << " " << c.tier;
    EXPECT_TRUE(m.is_recommended);
    EXPECT_FALSE(m.is_downloaded);
  }
  env_.set("VELQUIN_TEST_DEVICE_TIER", "capable");
  install("ggml-large-v3-turbo.bin");
  // The loop above already looked this model up as not downloaded, so any remembered answer for it
  // must go before the next call can report the new file.
  invalidate_model_cache("ggml-large-v3-turbo.bin");  // as a finished download does
  const ModelInfo m = recommended_model("pt");
  EXPECT_TRUE(m.is_downloaded);
  EXPECT_EQ(m.recommended_for, (std::vector<std::string>{"pt", "multi"}));
}

// Auto-detect turns the effective language into "multi" whatever is configured; otherwise the
// configured text comes back with its region intact. The lists are compared in order because the
// first installed entry wins. English puts its own Whisper files ahead of the multilingual ones.
TEST_F(Choice, EffectiveLanguageAndFallbackLists) {
  EXPECT_EQ(effective_language(engine("pt_BR")), "pt_BR");
  EXPECT_EQ(effective_language(engine("multi")), "multi");
  EXPECT_EQ(effective_language(engine("en", "", true)), "multi");
  EXPECT_EQ(fallback_files("pt"),
            (std::vector<std::string>{"ggml-large-v3-turbo.bin", "ggml-small.bin", "ggml-base.bin",
                                      "parakeet-tdt-0.6b-v3", "fluid-speech-pro"}));
  EXPECT_EQ(fallback_files("multi"), fallback_files("fr"));
  EXPECT_EQ(fallback_files("en_US"),
            (std::vector<std::string>{"ggml-small.en.bin", "ggml-base.en.bin",
                                      "ggml-large-v3-turbo.bin", "ggml-small.bin", "ggml-base.bin",
                                      "parakeet-ctc-0.6b", "parakeet-tdt-0.6b-v3",
                                      "fluid-speech-pro"}));
}

TEST_F(Choice, NothingInstalled) {
  env_.set("VELQUIN_TEST_DEVICE_TIER", "capable");
  const auto path = resolve_model_path(engine("pt"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Modelo de voz não encontrado. Baixe-o em Ajustes.");
}

TEST_F(Choice, PreferredModelFirstWhenEligibleAndPresent) {
  env_.set("VELQUIN_TEST_DEVICE_TIER", "capable");
  install("ggml-small.en.bin");
  install("ggml-large-v3-turbo.bin");
  {
    // English-only preferred model with a Portuguese dictation: not eligible, silently.
    testing::LogCapture logs;
    const auto path = resolve_model_path(engine("pt", "whisper-small-en"));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, models_dir() / "ggml-large-v3-turbo.bin");
    EXPECT_TRUE(logs.lines().empty());
  }
  EXPECT_EQ(*resolve_model_path(engine("en_US", "whisper-small-en")),
            models_dir() / "ggml-small.en.bin");
  EXPECT_EQ(*resolve_model_path(engine("pt", "unknown-model")),
            models_dir() / "ggml-large-v3-turbo.bin");
  {
    testing::LogCapture logs;
    // whisper-base suits Portuguese but its file is absent. Unlike the ineligible model above,
    // this substitution is logged, since the chosen model could have been used.
    const auto path = resolve_model_path(engine("pt", "whisper-base"));
    EXPECT_EQ(*path, models_dir() / "ggml-large-v3-turbo.bin");
    EXPECT_TRUE(logs.contains(spdlog::level::info, kEngine,
                              "Modelo escolhido ggml-base.bin ainda não está instalado; usando o "
                              "disponível."));
  }
}

TEST_F(Choice, FallbacksInOrderWithTheAutoDetectExtras) {
  env_.set("VELQUIN_TEST_DEVICE_TIER", "capable");
  install("ggml-base.en.bin");
  {
    // Auto-detect on with English: the multi list, then the English extras.
    testing::LogCapture logs;
    // None of the multilingual files exists, so the search goes on to the extras and finds the
    // English base model. The log names the recommendation for "multi", not the one for English.
    const auto path = resolve_model_path(engine("en", "", true));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, models_dir() / "ggml-base.en.bin");
    EXPECT_TRUE(logs.contains(spdlog::level::info, kEngine,
                              "Usando ggml-base.en.bin instalado (recomendado: "
                              "ggml-large-v3-turbo.bin)"));
  }
  // "multi" adds nothing beyond its own list.
  EXPECT_FALSE(resolve_model_path(engine("multi")));
  install("ggml-base.bin");
  // Both base files are now installed. With auto-detect the multilingual list is searched before
  // the extras, so ggml-base.bin wins; with plain English the order is reversed and
  // ggml-base.en.bin comes first.
  EXPECT_EQ(*resolve_model_path(engine("en", "", true)), models_dir() / "ggml-base.bin");
  EXPECT_EQ(*resolve_model_path(engine("en")), models_dir() / "ggml-base.en.bin");
}

TEST_F(Choice, IncompletePackageIsPassedOver) {
  env_.set("VELQUIN_TEST_DEVICE_TIER", "limited");
  // The package directory exists but is empty, so a check for the path alone would wrongly pick
  // the preferred model.
  fs::create_directories(models_dir() / "parakeet-tdt-0.6b-v3");
  install("ggml-base.bin");
  const auto path = resolve_model_path(engine("pt", "parakeet-tdt-0.6b-v3"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, models_dir() / "ggml-base.bin");
}

TEST_F(Choice, PoisonedPreferredCellReadsAsEmpty) {
  env_.set("VELQUIN_TEST_DEVICE_TIER", "capable");
  install("ggml-base.bin");
  install("ggml-large-v3-turbo.bin");
  const SpeechEngine e = engine("pt", "whisper-base");
  EXPECT_EQ(*resolve_model_path(e), models_dir() / "ggml-base.bin");
  try {
    // The lock must be a named local: it is then still held when the exception unwinds the block,
    // and releasing it that way poisons the cell.
    auto cell = e.preferred_model_id->lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(preferred_model(e), "");
  // With the preference reading as empty, the choice falls to the first installed fallback, the
  // turbo file, although whisper-base is still installed.
  EXPECT_EQ(*resolve_model_path(e), models_dir() / "ggml-large-v3-turbo.bin");
  set_engine_preferred_model(e, "whisper-base");  // dropped
  EXPECT_EQ(preferred_model(e), "");
}

TEST_F(Choice, EngineCellsFromTheSettingsRecord) {
  const SpeechEngine plain = build_speech_engine(models_dir(), "pt", false, "whisper-small");
  EXPECT_EQ(configured_language(plain), "pt");
  EXPECT_FALSE(auto_detect_enabled(plain));
  EXPECT_EQ(preferred_model(plain), "whisper-small");
  // Building an engine loads no model: both slots start empty.
  EXPECT_FALSE(plain.final_slot->lock()->has_value());
  EXPECT_FALSE(plain.live_slot->lock()->has_value());
  EXPECT_TRUE(auto_detect_enabled(build_speech_engine(models_dir(), "pt", true, "")));

  // Copies share the cells.
  const SpeechEngine copy = plain;
  // These values differ from the "pt" and false that poisoned cells read as, so the checks at the
  // end cannot pass by returning what was stored.
  set_engine_language(copy, "en");
  set_engine_auto_detect(copy, true);
  EXPECT_EQ(configured_language(plain), "en");
  EXPECT_TRUE(auto_detect_enabled(plain));

  try {
    auto cell = plain.language->lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(configured_language(plain), "pt");
  try {
    auto cell = plain.auto_detect->lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(auto_detect_enabled(plain));
}

}  // namespace
}  // namespace velquin
