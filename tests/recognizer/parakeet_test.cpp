// The recognizer slot over the generated packages: each package dictates its
// phrase, loading and transcription failures say why, and the slot keeps one
// model, loaded once per package.
#include "recognizer/parakeet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "isolated_dirs.h"
#include "parakeet_fixture.h"
#include "recognizer/onnx_session.h"
#include "test_files.h"

namespace velquin {
namespace {

using testing::ParakeetFixture;

// Made once and shared, since nearly every test only needs some audio of 16000 samples.
const std::vector<float>& one_second() {
  static const std::vector<float> samples = testing::steady_tone(16000);
  return samples;
}

// Two TDT packages and one CTC package, the healthy ones from which the tests below start or which
// they damage.
const ParakeetFixture kTdt{"parakeet-tdt-0.6b-v3", "good", "hello world"};
const ParakeetFixture kFluid{"fluid-speech-pro", "good", "bom dia a todos os amigos"};
const ParakeetFixture kCtc{"parakeet-ctc-0.6b", "metaspace", "hello world"};

// The slot belongs to the whole process, so the model is dropped before and after each test.
// Otherwise a test could find the model of the one before it, and the session counts and the
// checks for an empty slot would depend on the order of the tests.
class Parakeet : public ::testing::Test {
 protected:
  void SetUp() override { drop_parakeet_model(); }
  void TearDown() override { drop_parakeet_model(); }

  // `models / name`, holding the generated package.
  std::filesystem::path package(const ParakeetFixture& fixture, std::string name = "") {
    // Another name puts the same files under a different directory name, which matters because the
    // name decides how a package is loaded.
    if (name.empty()) name = fixture.package;
    return testing::make_parakeet_package(dir_.path() / "models" / name, fixture);
  }

  static std::optional<std::filesystem::path> held_package() {
    // The lock is held until the return, and the path is returned as a copy, so nothing refers to
    // the slot afterwards. Callers must not hold the lock themselves.
    auto slot = parakeet_slot().lock();
    if (!slot->has_value()) return std::nullopt;
    return (*slot)->package;
  }

  testing::TempDir dir_;
};

struct PhraseCase {
  ParakeetFixture fixture;
  std::string text;
};

TEST_F(Parakeet, EveryPackageFormDictatesItsPhrase) {
  // The phrase appears twice in each row: once to choose the generated package and once as the
  // expected text, accents included.
  const std::vector<PhraseCase> cases = {
      {{"parakeet-tdt-0.6b-v3", "good", "hello world"}, "hello world"},
      {{"parakeet-tdt-0.6b-v3", "good", "olá vírgula tudo bem ponto de interrogação"},
       "olá vírgula tudo bem ponto de interrogação"},
      {{"fluid-speech-pro", "good", "bom dia a todos os amigos"}, "bom dia a todos os amigos"},
      // The encoder declares the speaker inputs and is right only with them.
      {{"fluid-speech-pro", "speaker", "bom dia a todos os amigos"}, "bom dia a todos os amigos"},
      {{"parakeet-ctc-0.6b", "metaspace", "hello world"}, "hello world"},
      // Byte tokens make a character only together: the text is the whole
      // decode, not the pieces that prefix decodes add.
      {{"parakeet-ctc-0.6b", "byte-fallback", "café com pão"}, "café com pão"},
      {{"parakeet-ctc-0.6b", "word-piece", "hello world"}, "hello world"},
      {{"parakeet-ctc-0.6b", "regex", "hello world"}, "hello world"},
      {{"parakeet-ctc-0.6b", "ctc", "bom dia"}, "bom dia"},
      {{"parakeet-ctc-0.6b", "plain", "hello world"}, "hello world"},
  };
  for (const PhraseCase& c : cases) {
    SCOPED_TRACE(c.fixture.package + " " + c.fixture.variant);
    // Several rows share a package name. A directory of its own gives each variant a different
    // path; under the same path the slot would keep using the model of the row before.
    testing::TempDir models;
    const auto path =
        testing::make_parakeet_package(models.path() / c.fixture.package, c.fixture);
    auto text = parakeet_transcribe(path, one_second());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(Parakeet, TooLittleAudioGivesAnEmptyText) {
  // One package of each kind, so both ways of decoding meet the short input.
  for (const ParakeetFixture& fixture : {kTdt, kCtc}) {
    SCOPED_TRACE(fixture.package);
    const auto path = package(fixture);
    // 159 samples are one short of the first frame of 160. Both counts must succeed with an empty
    // text and not report an error.
    for (std::size_t count : {0u, 159u}) {
      auto text = parakeet_transcribe(path, testing::steady_tone(count));
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, "") << count;
    }
  }
}

// `prepare` makes the damaged package and `message` builds the expected error from the path it
// returned. With prefix_only, `message` is just the start, because the cause after it is worded
// elsewhere.
struct FailureCase {
  std::string name;
  // Prepares the package and returns the path to load.
  std::function<std::filesystem::path(const std::filesystem::path& models)> prepare;
  std::function<std::string(const std::filesystem::path& path)> message;
  bool prefix_only = false;
};

// Does the work of the fixture's package(), but takes the models directory as a parameter, so the
// lambdas of the table need no captures.
std::filesystem::path linked(const std::filesystem::path& models, const ParakeetFixture& fixture,
                             std::string name = "") {
  return testing::make_parakeet_package(models / (name.empty() ? fixture.package : name),
                                        fixture);
}

// The Portuguese text that stands before every loading error. Errors that come later, while
// transcribing, start differently.
std::string load_failure(const std::string& display) {
  return "Falha ao carregar o Parakeet: " + display;
}

TEST_F(Parakeet, LoadFailuresSayWhatIsWrong) {
  using Path = std::filesystem::path;
  // The directory name selects the loader, and so the wording: a path that is missing is "no
  // directory" for a TDT name but "does not exist" for the CTC name. The last row has complete CTC
  // files, yet the name my-model sends them to the TDT loader, which misses vocab.txt.
  const std::vector<FailureCase> cases = {
      {"a TDT path that is no directory",
       [](const Path& models) { return models / "parakeet-tdt-0.6b-v3"; },
       [](const Path& p) {
         return load_failure("Config error: TDT model path must be a directory: " + p.string());
       }},
      {"no vocab.txt",
       [](const Path& models) {
         Path p = linked(models, kTdt);
         std::filesystem::remove(p / "vocab.txt");
         return p;
       },
       [](const Path& p) { return load_failure("Config error: vocab.txt not found in " + p.string()); }},
      {"a vocabulary of skipped lines only",
       [](const Path& models) {
         Path p = linked(models, kTdt);
         // None of the four lines gives a token: a tab as separator, two spaces, three fields and
         // an empty line. They are skipped one by one, and the load fails only because nothing is
         // left.
         testing::replace_package_file(p, "vocab.txt", "a\tb\nx  1\na b c\n\n");
         return p;
       },
       [](const Path&) { return load_failure("Config error: TDT vocabulary is empty"); }},
      {"a negative token id",
       [](const Path& models) {
         Path p = linked(models, kTdt);
         // Here the second line has the right form but a negative id. That ends the load, unlike
         // the malformed lines above, which are skipped.
         testing::replace_package_file(p, "vocab.txt", "a 0\nb -1\n");
         return p;
       },
       [](const Path&) { return load_failure("Config error: Invalid token ID in vocab: "); },
       true},
      {"no encoder",
       [](const Path& models) {
         Path p = linked(models, kTdt);
         std::filesystem::remove(p / "encoder-model.onnx");
         return p;
       },
       [](const Path& p) { return load_failure("Config error: No encoder model found in " + p.string()); }},
      {"only a decoder_joint under a name the lookup does not scan for",
       [](const Path& models) {
         Path p = linked(models, kTdt);
         // The encoder stays in place, so the load gets past that lookup and fails on the
         // decoder_joint.
         std::filesystem::rename(p / "decoder_joint-model.onnx", p / "decoder_joint.int8.onnx");
         return p;
       },
       [](const Path& p) {
         return load_failure("Config error: No decoder_joint model found in " + p.string());
       }},
      {"an encoder file that is no graph",
       [](const Path& models) {
         Path p = linked(models, kTdt);
         // The name is right, so the lookup accepts the file and ONNX Runtime is the one to refuse
         // its 4096 equal bytes.
         testing::replace_package_file(p, "encoder-model.onnx", std::string(4096, '\x07'));
         return p;
       },
       [](const Path&) { return load_failure("ONNX Runtime error: "); },
       true},
      {"the encoder's external weights missing",
       [](const Path& models) {
         Path p = linked(models, kFluid);
         // The graph file itself stays and is found. Opening the session fails because the graph
         // refers to weights in the removed file.
         std::filesystem::remove(p / "encoder-model.onnx.data");
         return p;
       },
       [](const Path&) { return load_failure("ONNX Runtime error: "); },
       true},
      {"a CTC package without tokenizer.json",
       [](const Path& models) {
         Path p = linked(models, kCtc);
         // Only the link goes, so the generated package keeps its tokenizer for the other tests.
         std::filesystem::remove(p / "tokenizer.json");
         return p;
       },
       [](const Path& p) {
         return load_failure("Config error: Required file 'tokenizer.json' not found in " +
                             p.string());
       }},
      {"a CTC package without a model file",
       [](const Path& models) {
         Path p = linked(models, kCtc);
         std::filesystem::remove(p / "model.onnx");
         return p;
       },
       [](const Path& p) {
         return load_failure("Config error: No model file (*.onnx) found in directory: " +
                             p.string());
       }},
      {"a CTC path that does not exist",
       [](const Path& models) { return models / "parakeet-ctc-0.6b"; },
       [](const Path& p) { return load_failure("Config error: Path does not exist: " + p.string()); }},
      {"a tokenizer.json that is no JSON",
       [](const Path& models) {
         Path p = linked(models, kCtc);
         // The JSON breaks off after the colon, so it cannot be parsed. The parser's own words
         // follow the fixed start.
         testing::replace_package_file(p, "tokenizer.json", "{\"model\": ");
         return p;
       },
       [](const Path&) { return load_failure("Tokenizer error: Failed to load tokenizer: "); },
       true},
      {"CTC files under another name load as TDT",
       [](const Path& models) { return linked(models, kCtc, "my-model"); },
       [](const Path& p) { return load_failure("Config error: vocab.txt not found in " + p.string()); }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With a directory for each case, no damage carries over to the next row.
    testing::TempDir models;
    const std::filesystem::path path = c.prepare(models.path());
    auto text = parakeet_transcribe(path, one_second());
    ASSERT_FALSE(text);
    if (c.prefix_only) {
      EXPECT_TRUE(text.error().starts_with(c.message(path))) << text.error();
      // The text must be longer than its fixed start, so an error that lost its cause fails here.
      EXPECT_GT(text.error().size(), c.message(path).size()) << "the cause is missing";
    } else {
      EXPECT_EQ(text.error(), c.message(path));
    }
    // The slot was empty when the test began, and a failed load must not leave a half-loaded model
    // in it.
    EXPECT_FALSE(held_package());
  }
}

// A package that loads but whose model gives outputs the recognizer cannot use. The messages
// contain no path, so plain strings are enough.
struct BrokenModelCase {
  ParakeetFixture fixture;
  std::string message;
  bool prefix_only = false;
};

TEST_F(Parakeet, BrokenModelsEndTheTranscriptionAndKeepTheModel) {
  // This start differs from that of the loading errors and shows that the package was loaded and
  // the run itself failed.
  const std::string failed = "Falha ao transcrever com o Parakeet: Model error: ";
  // The TDT rows break the decoder's state output, the rank of the encoder output and its batch;
  // the CTC rows break the batch size, the rank and the name of the logits. Where the message goes
  // on to print a shape, only its beginning is compared.
  const std::vector<BrokenModelCase> cases = {
      {{"parakeet-tdt-0.6b-v3", "no-state-output", "hello world"},
       failed + "Failed to update state_c: the model has no output named output_states_2"},
      {{"parakeet-tdt-0.6b-v3", "flat-encoder", "hello world"},
       failed + "Expected 3D tensor for encoder output, got shape: [",
       true},
      {{"parakeet-tdt-0.6b-v3", "empty-batch", "hello world"},
       failed + "Failed to extract encoder output: no batch entry in shape [0, ",
       true},
      {{"parakeet-ctc-0.6b", "batch-2", "hello world"}, failed + "Expected batch size 1, got 2"},
      {{"parakeet-ctc-0.6b", "flat-logits", "hello world"},
       failed + "Expected 3D logits, got shape: [",
       true},
      {{"parakeet-ctc-0.6b", "no-logits", "hello world"},
       failed + "Failed to extract logits: the model has no output named logits"},
  };
  for (const BrokenModelCase& c : cases) {
    SCOPED_TRACE(c.fixture.package + " " + c.fixture.variant);
    const auto path = package(c.fixture, c.fixture.package);
    auto text = parakeet_transcribe(path, one_second());
    ASSERT_FALSE(text);
    if (c.prefix_only) {
      EXPECT_TRUE(text.error().starts_with(c.message)) << text.error();
    } else {
      EXPECT_EQ(text.error(), c.message);
    }
    // A failed transcription does not cost the loaded model: the slot still holds this package.
    const auto held = held_package();
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, path);
    // Rows with the same package name use the same path. Without the drop, the slot would answer
    // the next variant with the model it already holds.
    drop_parakeet_model();
    // The links are removed as well, since making a package replaces only files of the same name
    // and others would stay behind.
    std::filesystem::remove_all(path);
  }
}

TEST_F(Parakeet, TheHeldPackageIsNotLoadedAgain) {
  const auto path = package(kTdt);
  ASSERT_TRUE(parakeet_transcribe(path, one_second()));
  // Taken after the first load, so the loop may not raise it at all.
  const std::uint64_t opened = onnx_statistics().sessions_opened;
  // The same package however the path is written.
  for (const std::filesystem::path& same :
       {path, std::filesystem::path(path.string() + "/"), path / ".",
        std::filesystem::path(path.parent_path().string() + "//" + path.filename().string())}) {
    SCOPED_TRACE(same.string());
    auto text = parakeet_transcribe(same, one_second());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello world");
    EXPECT_EQ(onnx_statistics().sessions_opened, opened) << "a dictation opened a session";
    // The slot keeps the path of the first load, not the spelling of the latest call.
    EXPECT_EQ(held_package(), path);
  }
}

TEST_F(Parakeet, OneSessionPerModelFileAndLoad) {
  // The counter runs for the whole process, so the test compares differences.
  const std::uint64_t before = onnx_statistics().sessions_opened;
  ASSERT_TRUE(parakeet_transcribe(package(kTdt), one_second()));
  EXPECT_EQ(onnx_statistics().sessions_opened, before + 2);  // encoder, decoder_joint
  ASSERT_TRUE(parakeet_transcribe(package(kCtc), one_second()));
  // The CTC package has a single model file and adds one session: 2 + 1 = 3.
  EXPECT_EQ(onnx_statistics().sessions_opened, before + 3);
}

TEST_F(Parakeet, AnotherPackageReplacesTheHeldOneAndAFailedLoadKeepsIt) {
  const auto tdt = package(kTdt);
  const auto ctc = package(kCtc);
  ASSERT_TRUE(parakeet_transcribe(tdt, one_second()));
  // Makes sure that a model is held before the replacement is tried.
  ASSERT_EQ(held_package(), tdt);

  auto text = parakeet_transcribe(ctc, one_second());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
  // One slot holds one model, so loading the CTC package has pushed the TDT one out.
  EXPECT_EQ(held_package(), ctc);

  const auto broken = package(kFluid);
  // Without vocab.txt this package cannot be loaded.
  std::filesystem::remove(broken / "vocab.txt");
  EXPECT_FALSE(parakeet_transcribe(broken, one_second()));
  // The old model has to stay until the new one is complete. Clearing the slot before the load
  // would lose it here.
  EXPECT_EQ(held_package(), ctc);
  const std::uint64_t opened = onnx_statistics().sessions_opened;
  EXPECT_TRUE(parakeet_transcribe(ctc, one_second()));
  // No new session means that the model itself survived the failed load, not only the path in the
  // slot.
  EXPECT_EQ(onnx_statistics().sessions_opened, opened);
}

TEST_F(Parakeet, TheNameDecidesTheKind) {
  // With a trailing separator the directory's own name still counts.
  const auto ctc = package(kCtc);
  // The filename() of a path that ends in a separator is empty. Taken literally it would not be a
  // CTC name, and the package would be loaded as TDT and fail.
  auto text = parakeet_transcribe(std::filesystem::path(ctc.string() + "/"), one_second());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
  // TDT files under any other name are a TDT package.
  text = parakeet_transcribe(package(kTdt, "my-model"), one_second());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
}

TEST_F(Parakeet, DropReleasesTheModelAndTheNextTranscriptionLoadsAgain) {
  const auto path = package(kTdt);
  ASSERT_TRUE(parakeet_transcribe(path, one_second()));
  // The files stay where they are; only the model in memory goes.
  drop_parakeet_model();
  EXPECT_FALSE(held_package());
  const std::uint64_t opened = onnx_statistics().sessions_opened;
  ASSERT_TRUE(parakeet_transcribe(path, one_second()));
  // The same path must open both sessions again, encoder and decoder_joint. An unchanged count
  // would mean that the drop had not released the model.
  EXPECT_EQ(onnx_statistics().sessions_opened, opened + 2);
  EXPECT_EQ(held_package(), path);
}

TEST_F(Parakeet, TranscriptionsFromTwoThreadsTakeTurns) {
  // Each thread's package replaces the other's: a transcription that ran
  // while the other thread's load replaced its model would fail or mix up
  // texts.
  const auto tdt = package(kTdt);
  const auto fluid = package(kFluid);
  // Each thread writes only to its own list, so the lists need no lock. They are read after both
  // joins.
  std::vector<std::string> failures[2];
  // Records a failed call and a wrong text alike, so a text that belongs to the other thread's
  // package is reported as well.
  auto dictate = [&](int who, const std::filesystem::path& path, const std::string& phrase) {
    // Six calls on each side give the threads many chances to replace each other's model between
    // and during calls.
    for (int i = 0; i < 6; ++i) {
      auto text = parakeet_transcribe(path, one_second());
      if (!text) {
        failures[who].push_back(text.error());
      } else if (*text != phrase) {
        failures[who].push_back(*text);
      }
    }
  };
  std::thread first(dictate, 0, tdt, "hello world");
  std::thread second(dictate, 1, fluid, "bom dia a todos os amigos");
  // Both threads use references to the lists and to the lambda's other captures, so they must end
  // before this function does.
  first.join();
  second.join();
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
}

TEST_F(Parakeet, APoisonedSlotIsUnavailable) {
  // The slot is the process's: poisoning it is done in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child runs this test again from its start, so it makes a package
  // of its own.
  const auto path = package(kTdt);
  // The child must exit with 0 and print both parts. Exit code 1 means that the first
  // transcription failed and the slot was never poisoned. The printed text shows that a later call
  // gets the unavailable message and that the drop leaves the model in the poisoned slot: "kept"
  // and not "released".
  EXPECT_EXIT(
      {
        if (!parakeet_transcribe(path, one_second())) std::_Exit(1);
        try {
          auto slot = parakeet_slot().lock();
          // The exception destroys the lock guard while the stack unwinds, and that is what
          // poisons the slot. Leaving the block normally would only unlock it.
          throw std::runtime_error("a task failed while holding the slot");
        } catch (const std::runtime_error&) {
        }
        auto text = parakeet_transcribe(path, one_second());
        drop_parakeet_model();
        const bool kept = parakeet_slot().lock()->has_value();
        std::fprintf(stderr, "[%s] %s", text ? text->c_str() : text.error().c_str(),
                     kept ? "kept" : "released");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[Parakeet indisponível\\.\\] kept");
}

}  // namespace
}  // namespace velquin
