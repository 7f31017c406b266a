// Data directories, the installed-model test with its cache, the model file
// rules and the installed-model list.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "catalog/model_files.h"
#include "engine/catalog_reply.h"
#include "engine/model_choice.h"
#include "isolated_dirs.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::make_sparse_file;

// Makes a file that starts with `head` and is then stretched to `size`; the bytes added by the
// resize read as zeros.
void write_file(const fs::path& path, std::string_view head, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the head is written out before the size is set.
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  fs::resize_file(path, size);
}

// Builds a package from the catalogue's own file list, each file at exactly its minimum size.
// `skip` leaves one file out and `short_file` makes one a byte too small; left empty, they give a
// complete package.
void make_package(const fs::path& dir, std::string_view name, std::string_view skip = {},
                  std::string_view short_file = {}) {
  const ParakeetPackage* package = find_parakeet_package(name);
  // In a helper this assertion ends only the helper; the calling test goes on with its next line.
  ASSERT_NE(package, nullptr);
  fs::create_directories(dir);
  for (const PackageFile& file : package->files) {
    if (file.name == skip) continue;
    make_sparse_file(dir / std::string(file.name),
                     file.name == short_file ? file.min_size_bytes - 1 : file.min_size_bytes);
  }
}

// Runs each test in its own home directory, with the model caches on a clock that the test moves
// by hand. That lets the 5 s and 30 s limits be tried to the millisecond without waiting.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is swapped before the caches are emptied, so whatever a test caches is timed by
    // clock_ alone.
    set_model_cache_clock(&clock_);
    clear_is_downloaded_cache();
    clear_installed_cache();
  }
  void TearDown() override {
    clear_is_downloaded_cache();
    clear_installed_cache();
    // The caches are already empty here, so no entry timed by clock_ is left for a later test. The
    // pointer has to go before the fixture that owns the clock is destroyed.
    set_model_cache_clock(nullptr);
  }

  testing::IsolatedHome home_;
  testing::ScopedEnv env_;
  FakeClock clock_;
};

TEST_F(ModelFiles, DataDirectoryRules) {
  EXPECT_EQ(data_dir(), home_.data_dir());
  // The value is taken as written: a relative path is not made absolute, and below a tilde is not
  // expanded.
  env_.set("VELQUIN_DATA_DIR", "relative/place");
  EXPECT_EQ(data_dir(), fs::path("relative/place"));
  env_.set("VELQUIN_DATA_DIR", "~/x");
  EXPECT_EQ(data_dir(), fs::path("~/x"));
  // An empty value counts as unset and falls back to the home directory.
  env_.set("VELQUIN_DATA_DIR", "");
  EXPECT_EQ(data_dir(), home_.home() / ".velquin");
  env_.unset("VELQUIN_DATA_DIR");
  EXPECT_EQ(data_dir(), home_.home() / ".velquin");
  // Asking for the data directory must not create it, unlike models_dir() in the next test.
  EXPECT_FALSE(fs::exists(home_.home() / ".velquin"));
}

TEST_F(ModelFiles, ModelsDirectoryIsCreatedWithItsParents) {
  env_.set("VELQUIN_DATA_DIR", (home_.root() / "a" / "b").string());
  // This call creates the directories that the next line looks for; neither "a" nor "b" was made
  // beforehand.
  EXPECT_EQ(models_dir(), home_.root() / "a" / "b" / "models");
  EXPECT_TRUE(fs::is_directory(home_.root() / "a" / "b" / "models"));
}

TEST_F(ModelFiles, ParakeetIdsAreExact) {
  EXPECT_TRUE(is_parakeet_id("fluid-speech-pro"));
  EXPECT_TRUE(is_parakeet_id("parakeet-tdt-0.6b-v3"));
  EXPECT_TRUE(is_parakeet_id("parakeet-ctc-0.6b"));
  // Neither a change of case nor a trailing space is forgiven.
  EXPECT_FALSE(is_parakeet_id("Parakeet-ctc-0.6b"));
  EXPECT_FALSE(is_parakeet_id("parakeet-ctc-0.6b "));
  EXPECT_FALSE(is_parakeet_id("ggml-base.bin"));
}

TEST_F(ModelFiles, WhisperFileIsInstalledOnlyAboveOneMebibyte) {
  const fs::path dir = models_dir();
  // Exactly 1 MiB is still too small; the 1,048,577 bytes of the next file are the least that
  // passes.
  make_sparse_file(dir / "ggml-base.bin", 1048576);
  make_sparse_file(dir / "ggml-small.bin", 1048577);
  fs::create_directories(dir / "ggml-tiny.bin");
  // A link whose target does not exist. The one made below leads to a real 5 MiB file outside the
  // models directory and counts as installed, so links are followed.
  fs::create_symlink(dir / "missing", dir / "ggml-base.en.bin");
  make_sparse_file(home_.root() / "elsewhere.bin", 5 << 20);
  fs::create_symlink(home_.root() / "elsewhere.bin", dir / "ggml-small.en.bin");

  EXPECT_FALSE(is_model_downloaded("ggml-base.bin"));
  EXPECT_TRUE(is_model_downloaded("ggml-small.bin"));
  EXPECT_FALSE(is_model_downloaded("ggml-tiny.bin"));
  EXPECT_FALSE(is_model_downloaded("ggml-base.en.bin"));
  EXPECT_TRUE(is_model_downloaded("ggml-small.en.bin"));
  EXPECT_FALSE(is_model_downloaded("ggml-large-v3-turbo.bin"));
}

TEST_F(ModelFiles, AnswersAreCachedForJustUnderFiveSeconds) {
  const fs::path file = models_dir() / "ggml-base.bin";
  // The "no" is cached as well, which is why the file created next goes unseen until 5,000 ms have
  // passed.
  EXPECT_FALSE(is_model_downloaded("ggml-base.bin"));
  make_sparse_file(file, 2 << 20);
  clock_.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(is_model_downloaded("ggml-base.bin"));
  clock_.advance(std::chrono::milliseconds(1));
  // 4,999 + 1 ms reaches the limit, so the disk is looked at again and a "yes" is cached.
  EXPECT_TRUE(is_model_downloaded("ggml-base.bin"));

  fs::remove(file);
  // The clock has not moved since, so the cached "yes" outlives the file until it is invalidated
  // by name.
  EXPECT_TRUE(is_model_downloaded("ggml-base.bin"));
  invalidate_model_cache("ggml-base.bin");
  EXPECT_FALSE(is_model_downloaded("ggml-base.bin"));
}

TEST_F(ModelFiles, ParakeetPackagesAreTestedForCompletenessNotSize) {
  const fs::path dir = models_dir();
  // The directory alone, without its files, is not an installed package.
  fs::create_directories(dir / "parakeet-ctc-0.6b");
  EXPECT_FALSE(is_model_downloaded("parakeet-ctc-0.6b"));

  make_package(dir / "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3");
  // Files that are not on the package's list do no harm.
  std::ofstream(dir / "parakeet-tdt-0.6b-v3" / "notes.txt") << "extra";
  EXPECT_TRUE(is_model_downloaded("parakeet-tdt-0.6b-v3"));

  make_package(dir / "fluid-speech-pro", "fluid-speech-pro", "vocab.txt");
  EXPECT_FALSE(is_model_downloaded("fluid-speech-pro"));
  EXPECT_FALSE(parakeet_package_complete(dir / "fluid-speech-pro"));

  // The files are a full set, but the directory name tells which package to check against, and
  // "other" is none.
  make_package(dir / "other", "parakeet-tdt-0.6b-v3");
  EXPECT_FALSE(parakeet_package_complete(dir / "other"));
  EXPECT_FALSE(model_present(dir / "other"));  // a directory is no Whisper file
}

TEST_F(ModelFiles, PackageCompletenessTable) {
  struct Case {
    const char* package;
    const char* missing;
    const char* short_file;
    bool complete;
  };
  // Each package is tried with a file missing and with a file one byte short. The rows with two
  // empty strings are the complete ones.
  const Case cases[] = {
      {"parakeet-ctc-0.6b", "", "", true},
      {"parakeet-ctc-0.6b", "model.onnx_data", "", false},
      {"parakeet-ctc-0.6b", "", "tokenizer.json", false},
      {"parakeet-tdt-0.6b-v3", "vocab.txt", "", false},
      {"parakeet-tdt-0.6b-v3", "", "decoder_joint-model.onnx", false},
      {"fluid-speech-pro", "", "", true},
      {"fluid-speech-pro", "decoder_joint-model.onnx.data", "", false},
      {"fluid-speech-pro", "", "encoder-model.onnx.data", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.package) + " missing=" + c.missing + " short=" + c.short_file);
    // Each case gets its own parent directory, so files from an earlier case cannot fill a gap.
    // The last part must stay the package name, because completeness is judged by it.
    const fs::path dir = home_.root() / ("case" + std::to_string(i++)) / c.package;
    make_package(dir, c.package, c.missing, c.short_file);
    // The three checks have to agree on a package, whereas for a single Whisper file they can
    // differ, as ValidationMessages shows.
    EXPECT_EQ(parakeet_package_complete(dir), c.complete);
    EXPECT_EQ(model_present(dir), c.complete);
    EXPECT_EQ(validate_model_file(dir).ok(), c.complete);
    if (!c.complete) {
      EXPECT_EQ(validate_model_file(dir).error(), "O pacote Parakeet está incompleto.");
    }
  }
  // A listed file that is a directory does not count.
  const fs::path dir = home_.root() / "dirfile" / "parakeet-ctc-0.6b";
  // The file is left out first so that a directory can take its name; a test for mere existence
  // would accept it.
  make_package(dir, "parakeet-ctc-0.6b", "tokenizer.json");
  fs::create_directories(dir / "tokenizer.json");
  EXPECT_FALSE(parakeet_package_complete(dir));
}

TEST_F(ModelFiles, ValidationMessages) {
  const fs::path dir = home_.root() / "files";
  // The four bytes a Whisper file must open with. They are needed but not enough, as zeros.bin
  // shows.
  const std::string magic = "lmgg";
  write_file(dir / "exact.bin", magic, 1048576);
  write_file(dir / "zeros.bin", magic, 2 << 20);  // the magic, then nothing a model holds
  testing::make_whisper_model(dir / "good.bin");
  write_file(dir / "wrong.bin", "GGUF", 2 << 20);
  fs::create_directories(dir / "folder.bin");
  // exact.bin has the right magic and fails on size alone, while wrong.bin is large enough and
  // fails on its magic. A folder is reported as incomplete, not as absent.
  const struct {
    fs::path path;
    const char* error;  // empty: valid
  } cases[] = {
      {dir / "absent.bin", "Modelo de voz não encontrado."},
      {dir / "exact.bin", "O arquivo do modelo está incompleto."},
      {dir / "good.bin", ""},
      {dir / "zeros.bin", "O arquivo não é um modelo Whisper reconhecível."},
      {dir / "wrong.bin", "O arquivo não é um modelo Whisper reconhecível."},
      {dir / "folder.bin", "O arquivo do modelo está incompleto."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto result = validate_model_file(c.path);
    if (*c.error == 0) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a valid
      // result.
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // A file of exactly 1 MiB is present for the choice but fails validation.
  EXPECT_TRUE(model_present(dir / "exact.bin"));
  EXPECT_FALSE(model_present(dir / "folder.bin"));
}

TEST_F(ModelFiles, GeneratedBadFilesFailValidationWithTheirMessages) {
  const fs::path dir = home_.root() / "gen";
  const auto bad_magic =
      testing::make_whisper_model(dir / "magic.bin", {.variant = "bad-magic"});
  const auto too_small =
      testing::make_whisper_model(dir / "small.bin", {.variant = "too-small"});
  const auto truncated =
      testing::make_whisper_model(dir / "truncated.bin", {.variant = "truncated"});
  // Only the wrong magic gets this message. The too small, cut off and directory variants are all
  // told as incomplete.
  EXPECT_EQ(validate_model_file(bad_magic).error(),
            "O arquivo não é um modelo Whisper reconhecível.");
  EXPECT_EQ(validate_model_file(too_small).error(), "O arquivo do modelo está incompleto.");
  const auto folder = testing::make_whisper_model(dir / "folder.bin", {.variant = "directory"});
  EXPECT_EQ(validate_model_file(folder).error(), "O arquivo do modelo está incompleto.");
  EXPECT_FALSE(model_present(folder));
  // Cut off in its tensor data: its headers say what is missing.
  EXPECT_EQ(validate_model_file(truncated).error(), "O arquivo do modelo está incompleto.");
}

TEST_F(ModelFiles, InstalledListIsReusedForTwentyNineWholeSeconds) {
  // An empty list is cached like any other, so the model written next stays out of it for now.
  EXPECT_TRUE(installed_models().empty());
  testing::make_whisper_model(models_dir() / "ggml-base.bin");
  clock_.advance(std::chrono::milliseconds(29999));
  EXPECT_TRUE(installed_models().empty());
  // At 29,999 ms the old list still stands; this last millisecond makes it 30,000 and the list is
  // built again.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(installed_models(), std::vector<std::string>{"ggml-base.bin"});

  make_package(models_dir() / "parakeet-ctc-0.6b", "parakeet-ctc-0.6b");
  // The package is on disk, but the list was rebuilt a moment ago on this clock and is reused.
  EXPECT_EQ(installed_models().size(), 1u);
  clear_installed_cache();
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(installed_models(), (std::vector<std::string>{"ggml-base.bin", "parakeet-ctc-0.6b"}));

  // invalidate_model_cache empties the list too.
  fs::remove(models_dir() / "ggml-base.bin");
  // The removed file is still listed, which proves that the next call is what empties the list.
  EXPECT_EQ(installed_models().size(), 2u);
  invalidate_model_cache("ggml-base.bin");
  EXPECT_EQ(installed_models(), std::vector<std::string>{"parakeet-ctc-0.6b"});
}

TEST_F(ModelFiles, InstalledListHoldsOnlyUsableCatalogueModels) {
  const fs::path dir = models_dir();
  // Its size would satisfy is_model_downloaded, but the list also looks at the contents.
  make_sparse_file(dir / "ggml-small.bin", 2 << 20);  // no ggml magic
  testing::make_whisper_model(dir / "ggml-base.bin");
  testing::make_whisper_model(dir / "ggml-tiny.bin");  // the live-preview model is never listed
  // A valid model file under a name the catalogue does not hold.
  testing::make_whisper_model(dir / "ggml-custom.bin");
  make_package(dir / "fluid-speech-pro", "fluid-speech-pro", "vocab.txt");
  EXPECT_EQ(installed_models(), std::vector<std::string>{"ggml-base.bin"});
}

TEST_F(ModelFiles, CatalogReplyIsMarkedForThisMachine) {
  const fs::path dir = models_dir();
  // One byte below what counts as downloaded, while the next file is just at it. Neither holds a
  // real model, so the reply's flag rests on size alone.
  make_sparse_file(dir / "ggml-base.bin", 1048576);
  make_sparse_file(dir / "ggml-small.bin", 1048577);
  make_package(dir / "parakeet-ctc-0.6b", "parakeet-ctc-0.6b");
  // Here vocab.txt is present but one byte short, so this package must not be marked as
  // downloaded.
  make_package(dir / "fluid-speech-pro", "fluid-speech-pro", "", "vocab.txt");
  for (const char* tier : {"capable", "limited"}) {
    SCOPED_TRACE(tier);
    // The tier changes between rounds while the files stay, so only the recommendations may
    // differ.
    env_.set("VELQUIN_TEST_DEVICE_TIER", tier);
    const auto reply = nlohmann::ordered_json::parse(get_model_catalog());
    ASSERT_EQ(reply.size(), 9u);
    const bool limited = std::string(tier) == "limited";
    // The limited tier is offered smaller models: one for Portuguese and mixed speech, and another
    // for English below.
    const std::string multi = limited ? "whisper-small" : "whisper-large-v3-turbo";
    const std::string english = limited ? "whisper-base-en" : "whisper-small-en";
    for (const auto& entry : reply) {
      const std::string id = entry["model_id"];
      SCOPED_TRACE(id);
      if (id == multi) {
        EXPECT_EQ(entry["recommended_for"], nlohmann::ordered_json({"pt", "multi"}));
      } else if (id == english) {
        EXPECT_EQ(entry["recommended_for"], nlohmann::ordered_json({"en"}));
      } else {
        EXPECT_TRUE(entry["recommended_for"].empty());
      }
      // An entry is recommended exactly when its recommended_for list is not empty.
      EXPECT_EQ(entry["is_recommended"], id == multi || id == english);
      EXPECT_EQ(entry["is_downloaded"], id == "whisper-small" || id == "parakeet-ctc-0.6b");
    }
  }
}

}  // namespace
}  // namespace velquin
