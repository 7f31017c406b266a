// The page commands over the models on the disk: the model-name rule, the
// deletion, the explicit scan, and how a deletion outlives the automatic
// refresh of the installed-model list.

#include <gtest/gtest.h>

#include <fstream>

#include "catalog/model_files.h"
#include "commands/model_commands.h"
#include "engine/model_choice.h"
#include "fake_app.h"
#include "models/deleted_models.h"
#include "models/model_filename.h"
#include "scan_fixture.h"
#include "test_files.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::is_link;
using testing::make_package;
using testing::make_sparse_file;
using testing::make_whisper_model;

class ModelCommands : public testing::ScanTest {
 protected:
  fs::path marks_file() const { return home_.data_dir() / "deleted-models.json"; }

  // Runs the real scan command and returns the roots named in its reply. The assertion macros that
  // return early work only in void functions, hence EXPECT and a plain return. A failed command
  // gives an empty list, but the test has already been marked as failed, even where the caller
  // expects an empty list.
  std::vector<std::string> scanned_roots(const std::optional<std::string>& custom_folder) {
    const Result<nlohmann::ordered_json> reply = scan_for_models(app_, custom_folder);
    EXPECT_TRUE(reply.ok()) << reply.error();
    if (!reply.ok()) return {};
    return (*reply)["scanned_roots"].get<std::vector<std::string>>();
  }

  testing::FakeApp app_;
};

TEST(ModelNames, OnlyModelNamesInsideTheModelsDirectoryPass) {
  // The names are std::string, and the literals with a NUL carry the s suffix, because a C string
  // would end at the NUL: "victim\0.bin" would shrink to "victim" and the case would test
  // something else. A bare ".bin" passes, while package names have to match exactly, including
  // their case.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"ggml-base.bin", true},
      {"parakeet-ctc-0.6b", true},
      {"fluid-speech-pro", true},
      {".bin", true},
      {"", false},
      {"../x.bin", false},
      {"a/b.bin", false},
      {"a\\b.bin", false},
      {"x..bin", false},
      {"model.txt", false},
      {"Parakeet-CTC-0.6b", false},
      {"fluid-speech-pro/", false},
      {"victim\0.bin"s, false},
      {"parakeet-ctc-0.6b\0"s, false},
  };
  for (const auto& c : cases) {
    // The leading :: is needed, since plain testing would mean this project's own namespace.
    // PrintToString shows an embedded NUL as an escape, so the failing case can be recognized.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(validate_model_filename(c.name), c.valid);
  }
}

TEST_F(ModelCommands, RefusedNamesTouchNothing) {
  // A system call reads a path only up to the first NUL, so "victim\0.bin" would end in .bin for a
  // suffix check and still delete this file.
  testing::write_file(models() / "victim", "a file the name's first part names");
  make_whisper_model(models() / "ggml-base.bin");
  for (const std::string& name :
       {"victim\0.bin"s, "../models/ggml-base.bin"s, "ggml-base.bin/"s, "model.txt"s, ""s}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const Result<void> deleted = delete_model_file(app_, name);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), "Nome de modelo inválido.");
  }
  EXPECT_TRUE(fs::exists(models() / "victim"));
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin"));
  // A refused name leaves no deletion mark either, so the check has to come before anything is
  // recorded.
  EXPECT_FALSE(fs::exists(marks_file()));
}

TEST_F(ModelCommands, DeletionRemovesWhatTheNameCallsFor) {
  const fs::path elsewhere = home_.root() / "elsewhere";
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> put;
    bool removed;  // the models-directory entry is gone afterwards
  };
  // The kind of name decides what may be removed: a package name takes a folder or a link to one,
  // a file name takes a file or a link to one. Where the entry is of the other kind it stays, and
  // the command still succeeds.
  const Case cases[] = {
      {"a package", "parakeet-ctc-0.6b",
       [](const fs::path& path) { make_package(path, "parakeet-ctc-0.6b"); }, true},
      {"a link to a package",
       "parakeet-tdt-0.6b-v3",
       [&](const fs::path& path) {
         make_package(elsewhere / "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3");
         fs::create_directory_symlink(elsewhere / "parakeet-tdt-0.6b-v3", path);
       },
       true},
      {"a Whisper file", "ggml-base.bin", [](const fs::path& path) { make_whisper_model(path); },
       true},
      {"a link to a Whisper file", "ggml-small.bin",
       [&](const fs::path& path) {
         make_whisper_model(elsewhere / "ggml-small.bin");
         fs::create_symlink(elsewhere / "ggml-small.bin", path);
       },
       true},
      {"a package name on a file", "fluid-speech-pro",
       [](const fs::path& path) { make_sparse_file(path, 2 << 20); }, false},
      {"a file name on a folder", "ggml-base.en.bin",
       [](const fs::path& path) { fs::create_directories(path / "inner"); }, false},
      {"nothing", "ggml-large-v3-turbo.bin", [](const fs::path&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = models() / c.name;
    c.put(path);
    make_sparse_file(models() / (c.name + ".part"), 1000);
    // Asking now also fills the cache. If the deletion left that answer standing, the check at the
    // end would get the old one for a model that is gone.
    const bool before = is_model_downloaded(c.name);
    const Result<void> deleted = delete_model_file(app_, c.name);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    // symlink_status sees the link itself. With plain exists, a link left behind whose target had
    // vanished would pass as removed.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed);
    EXPECT_FALSE(fs::exists(models() / (c.name + ".part")));
    // The cached answer is gone: a removed model is no longer downloaded.
    EXPECT_EQ(is_model_downloaded(c.name), c.removed ? false : before);
  }
  // What the links pointed to stays.
  EXPECT_TRUE(parakeet_package_complete(elsewhere / "parakeet-tdt-0.6b-v3"));
  EXPECT_TRUE(fs::exists(elsewhere / "ggml-small.bin"));
}

// A deleted model found elsewhere stays deleted through the automatic
// refreshes of the installed-model list; an explicit scan or a download of
// the name brings it back.
TEST_F(ModelCommands, ADeletedModelIsNotAdoptedAgainByTheRefresh) {
  // Thirty seconds is the full interval of the installed list, so each call scans again instead of
  // returning the earlier answer.
  const auto refresh = [&] {
    clock_.advance(std::chrono::seconds(30));
    return installed_models();
  };
  const std::vector<std::string> base = {"ggml-base.bin"};
  make_whisper_model(home() / "Downloads" / "ggml-base.bin");
  ASSERT_EQ(refresh(), base);
  ASSERT_TRUE(delete_model_file(app_, "ggml-base.bin").ok());
  EXPECT_TRUE(is_deleted_model("ggml-base.bin"));

  EXPECT_TRUE(refresh().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(models() / "ggml-base.bin")));
  // The second refresh shows that the mark lasts: the first one must not use it up.
  EXPECT_TRUE(refresh().empty());

  // The copy in Downloads survived the deletion, which removed only the entry in the models
  // directory, so the explicit scan can adopt it again. The scan also clears the mark, and the
  // next refresh keeps listing the model.
  ASSERT_TRUE(scan_for_models(app_, std::nullopt).ok());
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_FALSE(is_deleted_model("ggml-base.bin"));
  EXPECT_EQ(refresh(), base);

  ASSERT_TRUE(delete_model_file(app_, "ggml-base.bin").ok());
  EXPECT_TRUE(refresh().empty());
  forget_deleted_model("ggml-base.bin");  // as a download of the name does
  EXPECT_EQ(refresh(), base);
  // The data directory keeps only its own files and the marks.
  EXPECT_FALSE(fs::exists(home_.data_dir() / "config.json"));
}

TEST_F(ModelCommands, MarksSurviveTheProcessInTheDataDirectory) {
  remember_deleted_model("ggml-small.bin");
  remember_deleted_model("parakeet-ctc-0.6b");
  // Marking a name twice stores it once, as the file content below shows: one JSON array without
  // spaces, ended by a line break.
  remember_deleted_model("ggml-small.bin");
  EXPECT_EQ(testing::read_file(marks_file()), "[\"ggml-small.bin\",\"parakeet-ctc-0.6b\"]\n");
  forget_deleted_model("ggml-small.bin");
  // Forgetting a name that was never marked does nothing and leaves the other marks alone.
  forget_deleted_model("ggml-base.bin");
  EXPECT_FALSE(is_deleted_model("ggml-small.bin"));
  EXPECT_TRUE(is_deleted_model("parakeet-ctc-0.6b"));

  // A file that is not ours marks nothing and is replaced at the next change.
  testing::write_file(marks_file(), "{\"ggml-base.bin\": true}");
  EXPECT_FALSE(is_deleted_model("ggml-base.bin"));
  remember_deleted_model("ggml-base.bin");
  EXPECT_TRUE(is_deleted_model("ggml-base.bin"));
}

TEST_F(ModelCommands, ScanFoldersFromThePageAndTheSettings) {
  const fs::path mine = home_.root() / "mine";
  fs::create_directories(mine);
  testing::write_file(home_.root() / "a-file", "x");
  EXPECT_TRUE(scanned_roots(std::nullopt).empty());
  // A folder of blanks counts as none given. Without that it would be treated as a path of its
  // own.
  EXPECT_TRUE(scanned_roots("   ").empty());
  // The command trims the page's folder, here two spaces and a tab, because scan_roots takes its
  // folders as they are.
  EXPECT_EQ(scanned_roots("  " + mine.string() + "\t"), std::vector<std::string>{mine.string()});

  app_.edit_config([&](AppConfig& config) {
    config.model_scan_dirs = {mine.string() + "/", (home_.root() / "missing").string(),
                              (home_.root() / "a-file").string()};
  });
  // The missing folder and the file drop out, and the remaining one is reported as it was written
  // in the settings, with its separator.
  EXPECT_EQ(scanned_roots(std::nullopt), std::vector<std::string>{mine.string() + "/"});
  // The page and the settings now name one folder in two spellings, which must give one root. Only
  // the count is checked, so either spelling may be the one that stays.
  EXPECT_EQ(scanned_roots(mine.string()).size(), 1u);
}

TEST_F(ModelCommands, ScanReplyAndEmptiedCaches) {
  const fs::path mine = home_.root() / "mine";
  make_whisper_model(mine / "ggml-small.bin");
  make_whisper_model(models() / "ggml-base.bin");
  // This call matters for its effect too: it caches a positive answer, which is out of date once
  // the file is removed on the next line. Only a scan that empties the cache makes the later check
  // false.
  ASSERT_TRUE(is_model_downloaded("ggml-base.bin"));
  fs::remove(models() / "ggml-base.bin");  // by hand, just before the scan

  const Result<nlohmann::ordered_json> reply = scan_for_models(app_, mine.string());
  ASSERT_TRUE(reply.ok()) << reply.error();
  const nlohmann::ordered_json expected = {
      {"scanned_roots", {mine.string()}},
      {"discovered_models",
       {{{"filename", "ggml-small.bin"},
         {"source_path", (mine / "ggml-small.bin").string()},
         {"adopted_path", (models() / "ggml-small.bin").string()},
         {"size_bytes", fs::file_size(mine / "ggml-small.bin")},
         {"method", "adopted"}}}},
      {"total_found", 1}};
  // Comparing the dumped text makes the order of the keys part of the check, which comparing
  // parsed values might not.
  EXPECT_EQ(reply->dump(), expected.dump());
  EXPECT_FALSE(is_model_downloaded("ggml-base.bin"));
  EXPECT_TRUE(is_model_downloaded("ggml-small.bin"));
}

TEST_F(ModelCommands, VerificationAnswers) {
  // 900 * 1000 = 900000 bytes, too small to count as complete, so the size is judged before the
  // content. The bad-magic file gets past the size check and fails on its content instead.
  make_sparse_file(models() / "ggml-tiny.bin", 900 * 1000);
  make_whisper_model(models() / "ggml-small.bin", {.variant = "bad-magic"});
  make_package(models() / "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3");
  make_package(models() / "parakeet-ctc-0.6b", "parakeet-ctc-0.6b", "tokenizer.json");
  // Names are judged before the disk is looked at. "ggml-tiny.bin\0.bin" begins with the name of a
  // file that exists, yet it gets the error for names and not the one for incomplete files.
  // ggml-base.bin is never created here and so stands for a valid name without a file.
  const struct {
    std::string name;
    const char* error;  // empty: null reply
  } cases[] = {
      {"../x.bin", "Nome de modelo inválido."},
      {"a/b.bin", "Nome de modelo inválido."},
      {"ggml-base\\x.bin", "Nome de modelo inválido."},
      {"ggml-tiny.bin\0.bin"s, "Nome de modelo inválido."},
      {"model.txt", "Nome de modelo inválido."},
      {"", "Nome de modelo inválido."},
      {"ggml-tiny.bin", "O arquivo do modelo está incompleto."},
      {"ggml-base.bin", "Modelo de voz não encontrado."},
      {"ggml-small.bin", "O arquivo não é um modelo Whisper reconhecível."},
      {"parakeet-ctc-0.6b", "O pacote Parakeet está incompleto."},
      {"parakeet-tdt-0.6b-v3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    const Result<void> verified = verify_speech_model(app_, c.name);
    if (*c.error == 0) {
      EXPECT_TRUE(verified.ok()) << verified.error();
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error(), c.error);
    }
  }
  // A package is checked, not loaded; nothing else got as far as loading.
  EXPECT_FALSE(app_.state()->engine.final_slot->lock()->has_value());
}

TEST_F(ModelCommands, AVerifiedWhisperFileStaysLoadedInTheFinalSlot) {
  const fs::path path = make_whisper_model(models() / "ggml-base.bin");
  const Result<void> verified = verify_speech_model(app_, "ggml-base.bin");
  ASSERT_TRUE(verified.ok()) << verified.error();
  // The slot is looked at only after the command has returned, through the guard that lock()
  // gives. The model has to be there still, loaded from the path in the models directory.
  auto slot = app_.state()->engine.final_slot->lock();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->path, path);
}

}  // namespace
}  // namespace velquin
