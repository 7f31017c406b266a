// get_config and update_config: the merge, the derived copies, the file, and
// what a poisoned lock or a failed save leaves.
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "config_printer.h"
#include "fake_app.h"
#include "log_capture.h"
#include "test_files.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;

// Every test starts from the same Portuguese record, held in the state and saved in a throwaway
// home. Tests that change the baseline must put it in the state, in the derived copies and on
// disk, as the large-change test does.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    stored_.language = "pt";
    // This and the three fields below belong to the application, not to the settings page. The
    // page's record leaves them at other values, and the merge has to keep the stored ones.
    stored_.onboarding_complete = true;
    stored_.skipped_permissions = {"accessibility"};
    stored_.skipped_model = true;
    stored_.model_scan_dirs = {"/media/modelos"};
    state_ = testing::make_test_state(stored_);
    EXPECT_TRUE(save_config(stored_));
  }

  // Returns a copy made while the temporary lock is held, so the caller compares it without
  // holding the lock.
  AppConfig stored() { return *state_->config->lock(); }
  std::string file() { return testing::read_file(config_file_path()); }

  // Declared first, so the isolated home exists before the constructor body saves the record and
  // outlives the state.
  testing::IsolatedHome home_;
  AppConfig stored_;
  std::shared_ptr<AppState> state_;
};

// Follows one update through the record, the saved file and the copies kept by the engine and the
// hotkey.
TEST_F(SettingsCommands, AnUpdateMergesTheRecordAndItsCopiesAndSavesIt) {
  AppConfig sent;  // what a page that read an older record might send
  sent.language = "en";
  sent.secondary_language = "PT-br";
  sent.mode = "toggle";
  sent.shortcut = "F8";
  sent.auto_paste = false;
  // The spaces check trimming: the record and the engine both end up with "whisper-small".
  sent.preferred_model_id = "  whisper-small  ";
  sent.onboarding_complete = false;
  testing::LogCapture logs(spdlog::level::info);

  ASSERT_TRUE(update_config(*state_, sent));

  // Starting from the stored record makes every field not assigned below a check that it was kept.
  // onboarding_complete, for one, stays true although the page sent false.
  AppConfig expected = stored_;
  expected.language = "en";
  expected.secondary_language = "pt";
  expected.auto_detect_language = true;  // a secondary language turns detection on
  expected.mode = "toggle";
  expected.shortcut = "F8";
  expected.auto_paste = false;
  expected.preferred_model_id = "whisper-small";
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(file(), config_file_text(expected));
  // From here the copies that running code reads are checked. A record saved without refreshing
  // them would leave the old key and language in use.
  EXPECT_EQ(configured_language(state_->engine), "en");
  EXPECT_EQ(preferred_model(state_->engine), "whisper-small");
  EXPECT_TRUE(auto_detect_enabled(state_->engine));
  EXPECT_EQ(**state_->hotkey->key_name.lock(), "F8");
  // Toggle mode means the key is not held down while speaking, so the hold flag goes off.
  EXPECT_FALSE(state_->hotkey->hold.load());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "velquin_lib", "Configuração atualizada com sucesso."));
}

TEST_F(SettingsCommands, WhatAnUpdateKeepsAndWhatItTurnsOn) {
  const struct {
    const char* what;
    AppConfig sent;
    // Edits a copy of stored_, so a row names only the fields that should change.
    std::function<void(AppConfig&)> expect;  // on top of the stored record
    bool auto_detect;
  } cases[] = {
      {"a blank language keeps the stored one and applies the rest",
       [] {
         AppConfig c;
         c.language = "   ";
         c.show_overlay = false;
         // The expectation changes only show_overlay, so the stored shortcut must come out of this
         // as it was.
         c.shortcut = "altgr";
         return c;
       }(),
       [](AppConfig& e) { e.show_overlay = false; }, false},
      {"multi with a secondary language keeps no secondary and detects",
       [] {
         AppConfig c;
         // "multi" already covers several languages, so the "en" sent with it is dropped, yet
         // detection still goes on.
         c.language = "multi";
         c.secondary_language = "en";
         return c;
       }(),
       [](AppConfig& e) {
         e.language = "multi";
         e.auto_detect_language = true;
       },
       true},
      {"an English-only model is dropped for Portuguese",
       [] {
         AppConfig c;
         // An English-only model cannot serve the stored "pt", so the preferred model stays as
         // stored and no error is returned.
         c.preferred_model_id = "whisper-small-en";
         return c;
       }(),
       [](AppConfig&) {}, false},
  };
  // Only the record is reset between rows. The engine keeps its copies from the row before, so the
  // last row also proves that detection, turned on by the "multi" row, goes off again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *state_->config->lock() = stored_;
    ASSERT_TRUE(update_config(*state_, c.sent));
    AppConfig expected = stored_;
    c.expect(expected);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(file(), config_file_text(expected));
    EXPECT_EQ(auto_detect_enabled(state_->engine), c.auto_detect);
    // Reads back through the command the page uses; its JSON must match the compact text of the
    // merged record.
    auto read = get_config(*state_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dump(), config_compact_text(expected));
  }
}

// When the write itself fails, the error is reported but the record and the hotkey keep the new
// key. A change refused for its size, in the next test, leaves nothing changed.
TEST_F(SettingsCommands, AFailedSaveKeepsTheNewValuesRunning) {
  // A directory in the file's place makes the save fail. The file has to go first, because a
  // directory cannot be created over it.
  fs::remove(config_file_path());
  fs::create_directory(config_file_path());
  AppConfig sent = stored_;
  sent.shortcut = "MetaRight";

  const Result<void> result = update_config(*state_, sent);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Erro ao salvar: ")) << result.error();
  // The prefix must be followed by a reason, not stand alone.
  EXPECT_GT(result.error().size(), std::string("Erro ao salvar: ").size());
  EXPECT_EQ(get_config(*state_)->at("shortcut"), "MetaRight");
  EXPECT_EQ(**state_->hotkey->key_name.lock(), "MetaRight");
  EXPECT_TRUE(fs::is_directory(config_file_path()));
}

TEST_F(SettingsCommands, AChangeTooLargeToReadBackIsRefusedAndTheNextOneSaves) {
  // The running key and mode differ from what the refused changes send.
  stored_.shortcut = "F8";
  stored_.mode = "toggle";
  *state_->config->lock() = stored_;
  // Writing to the record directly does not touch the engine and hotkey copies, so they are
  // brought in line here. Otherwise the checks for "F8" below would see the key from the first
  // state.
  refresh_derived_copies(*state_, stored_);
  ASSERT_TRUE(save_config(stored_));
  const std::string before = file();
  const std::string before_json = get_config(*state_)->dump();

  const struct {
    const char* what;
    std::function<void(AppConfig&)> grow;
  } cases[] = {
      {"fifty thousand replacements and another key",
       [](AppConfig& sent) {
         // Each pair holds 79 bytes of UTF-8, so 50000 of them come to 3,950,000 bytes before any
         // JSON syntax.
         sent.shortcut = "AltGr";
         sent.word_replacements.assign(50000, {"uma expressão do dicionário bem longa",
                                               "a substituição que o usuário escolheu"});
       }},
      {"a language of 5 MiB", [](AppConfig& sent) { sent.language.assign(5 << 20, 'p'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppConfig sent = stored_;
    // The running mode is toggle, so a copy refreshed before the refusal would show in the hold
    // flag.
    sent.mode = "push-to-talk";
    c.grow(sent);
    // Guards the test itself: if the limit were raised above these sizes, the refusal below would
    // no longer be what is tested.
    ASSERT_GT(config_file_text(sent).size(), kMaxConfigFileBytes);

    const Result<void> refused = update_config(*state_, sent);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Erro ao salvar: the settings would take "))
        << refused.error().substr(0, 200);
    // Compared whole, not printed: a failure would print megabytes.
    EXPECT_TRUE(get_config(*state_)->dump() == before_json) << "the refused change is running";
    EXPECT_TRUE(configured_language(state_->engine) == "pt") << "the engine's language changed";
    EXPECT_EQ(**state_->hotkey->key_name.lock(), "F8");
    EXPECT_FALSE(state_->hotkey->hold.load());
    EXPECT_TRUE(file() == before) << "config.json changed";

    // The refused values must not linger in the record, or this small change would be merged with
    // them and be too large as well.
    AppConfig next = stored_;
    next.auto_paste = false;
    ASSERT_TRUE(update_config(*state_, next)) << "the next ordinary change is refused too";
    AppConfig expected = stored_;
    expected.auto_paste = false;
    EXPECT_EQ(file(), config_file_text(expected));
    // Undoes the auto_paste change in memory and on disk, so the next row can again compare with
    // before and before_json.
    ASSERT_TRUE(update_config(*state_, stored_));
  }
}

// Both commands must return the poisoned lock as an error, each with its own prefix, and stop
// before the file or the engine is touched.
TEST_F(SettingsCommands, APoisonedLockIsReportedAndChangesNothing) {
  try {
    // The exception destroys this guard while unwinding, and that is what marks the lock as
    // poisoned.
    auto held = state_->config->lock();
    throw std::runtime_error("a writer failed inside");
  } catch (const std::runtime_error&) {
  }
  const std::string before = file();
  AppConfig sent = stored_;
  sent.language = "en";

  const Result<json::Json> read = get_config(*state_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Erro ao obter configuração: poisoned lock: another task failed inside");
  const Result<void> update = update_config(*state_, sent);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(),
            "Erro ao acessar configuração: poisoned lock: another task failed inside");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(configured_language(state_->engine), "pt");
}

}  // namespace
}  // namespace velquin::commands
