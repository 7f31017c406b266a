// The setup flow's commands: the language step's save, the end of a first
// run and of a repair run, and the way out of the setup window.
#include "commands/setup_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "appstate/app_description.h"
#include "catalog/data_dirs.h"
#include "commands/settings_commands.h"
#include "config_printer.h"
#include "fake_app.h"
#include "isolated_dirs.h"
#include "pool_drain.h"
#include "runtime/blocking_pool.h"
#include "test_files.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;

// Windows by label, hidden or shown.
class FakeWindows final : public WindowPort {
 public:
  // A window exists once it has been shown or hidden at least once; create() only reports success
  // and adds no label.
  bool exists(const std::string& label) override { return shown.count(label) || hidden.count(label); }
  Result<void> create(const shell::WindowDescription&) override { return ok_result(); }
  Result<void> hide_on_close(const std::string&) override { return ok_result(); }
  Result<void> show(const std::string& label) override {
    // Taking the label out of one set before adding it to the other keeps it in one set at a time,
    // so a test can look in either one to learn whether the window was left.
    hidden.erase(label);
    shown.insert(label);
    return ok_result();
  }
  Result<void> hide(const std::string& label) override {
    shown.erase(label);
    hidden.insert(label);
    return ok_result();
  }
  Result<void> fit_to_work_area(const std::string&) override { return ok_result(); }
  Result<void> center(const std::string&) override { return ok_result(); }
  Result<void> unminimize(const std::string&) override { return ok_result(); }
  Result<void> set_focus(const std::string&) override { return ok_result(); }
  Result<bool> is_visible(const std::string& label) override { return shown.count(label) > 0; }
  Result<bool> is_focused(const std::string&) override { return false; }

  std::set<std::string> shown;
  std::set<std::string> hidden;
};

// Leaves the lock poisoned: the exception unwinds through the held guard, and later attempts to
// lock report that another task failed inside. The exception is caught here, so the test itself
// goes on.
void poison(Locked<AppConfig>& config) {
  try {
    auto guard = config.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
}

// The key name the hotkey keeps apart from the settings. Tests read it to see whether a change
// reached that copy too.
std::string key_of(const AppState& state) { return **state.hotkey->key_name.lock(); }

// A finish for a first run with no secondary language set; tests that need one add it themselves.
SetupFinish a_finish() {
  SetupFinish finish;
  finish.language = "en";
  finish.shortcut = "F8";
  finish.mode = "toggle";
  finish.skipped_permissions = {"accessibility"};
  finish.skipped_model = true;
  return finish;
}

class SetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A listener counts as running, so leaving the setup starts no listener
    // thread that would outlive the test's application.
    app_->state()->listener_active->store(true);
    // Starts from default settings, so a test can build its expected record from a plain AppConfig
    // and set only the fields that should differ. Saving them next gives config.json the same
    // content as the running record.
    app_->edit_config([](AppConfig& config) { config = AppConfig{}; });
    ASSERT_TRUE(save_config(*app_->state()->config->lock()));
    (void)windows_.show(kOnboardingLabel);
  }
  // Leaving the setup queues the model preload on the pool; it reads the
  // test's home, which must outlive it.
  void TearDown() override { EXPECT_TRUE(testing::drain(*runtime::blocking_pool())); }
  // The running record, while config_text() reads the file. Tests look at both, because a change
  // has to reach both or neither.
  AppConfig stored() { return *app_->state()->config->lock(); }
  std::string config_text() { return testing::read_file(config_file_path()); }
  // config.json cannot be replaced: a folder holds its place.
  void break_saving() {
    // The file has to go first, since no folder can be created where a file stands. The inner
    // folder then keeps the path occupied and non-empty, and finding it afterwards proves that
    // nothing replaced it.
    fs::remove(config_file_path());
    fs::create_directories(config_file_path() / "kept");
  }

  // Members are destroyed in reverse order, so the home and the simulated permissions outlive the
  // application that uses them.
  testing::IsolatedHome home_;
  testing::SimulatedPermissions permissions_{""};
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  FakeWindows windows_;
};

// Auto-detection follows from the new choice together with the stored one. Going from "pt" to "en"
// with no secondary before or after turns it off, but going from "pt" with "en" stored to "es"
// leaves it on, even though the secondary becomes empty. A secondary counts as none when it is the
// same language in a regional form, as "pt-BR" is beside "pt".
TEST_F(SetupCommands, TheLanguageStepDecidesAutoDetection) {
  const struct {
    const char* what;
    const char* language_before;
    const char* secondary_before;
    bool auto_detect_before;
    const char* language;
    // Without a value the stored secondary is emptied, not kept; a blank language, by contrast,
    // keeps the stored one.
    std::optional<std::string> secondary;
    // Expected:
    const char* language_after;
    const char* secondary_after;
    bool auto_detect_after;
  } cases[] = {
      {"multi empties the secondary and turns it on", "pt", "", false, "multi", "en", "multi", "",
       true},
      {"a secondary language turns it on", "pt", "", false, "pt", "en", "pt", "en", true},
      {"a new language without any secondary turns it off", "pt", "", true, "en", std::nullopt,
       "en", "", false},
      {"a new language after a secondary leaves it", "pt", "en", true, "es", std::nullopt, "es", "",
       true},
      {"the same language leaves it", "pt", "", true, "pt", std::nullopt, "pt", "", true},
      {"a blank language keeps the stored one", "en", "", false, "  ", "pt", "en", "pt", true},
      {"a secondary equal to the language is none", "pt", "", false, "pt", "pt-BR", "pt", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three fields are set for each case, because the application is shared by the loop and
    // still holds the previous case's result.
    app_->edit_config([&](AppConfig& config) {
      config.language = c.language_before;
      config.secondary_language = c.secondary_before;
      config.auto_detect_language = c.auto_detect_before;
    });
    Result<SetupStatus> status =
        commands::save_setup_progress(*app_, c.language, c.secondary, "MetaRight", "toggle");
    ASSERT_TRUE(status) << status.error();
    const AppConfig after = stored();
    EXPECT_EQ(after.language, c.language_after);
    EXPECT_EQ(after.secondary_language, c.secondary_after);
    EXPECT_EQ(after.auto_detect_language, c.auto_detect_after);
    EXPECT_EQ(after.shortcut, "MetaRight");
    EXPECT_EQ(after.mode, "toggle");
    EXPECT_EQ(status->config, after) << "the reply is built after the save";
    // The file must match the running record character for character, and the hotkey must have
    // taken the new key as well.
    EXPECT_EQ(config_text(), config_file_text(after));
    EXPECT_EQ(key_of(*app_->state()), "MetaRight");
  }
}

// A shortcut that is not known becomes "AltGr", and modes are matched by case, so "Toggle" falls
// back to "push-to-talk". Both are corrected without failing the save.
TEST_F(SetupCommands, KeyChoicesAreNormalised) {
  ASSERT_TRUE(commands::save_setup_progress(*app_, "pt", std::nullopt, "Hyper", "Toggle"));
  EXPECT_EQ(stored().shortcut, "AltGr");
  EXPECT_EQ(stored().mode, "push-to-talk");
}

TEST_F(SetupCommands, CompletingTheFirstRunStoresItAndLeavesTheWindow) {
  SetupFinish finish = a_finish();
  finish.secondary_language = "pt";
  ASSERT_TRUE(commands::complete_onboarding(*app_, windows_, finish));
  // Built from the defaults, so the comparison also fails if completing the setup touches any
  // field not set here. Auto-detection is expected on because a secondary language is given.
  AppConfig expected;
  expected.language = "en";
  expected.secondary_language = "pt";
  expected.auto_detect_language = true;
  expected.shortcut = "F8";
  expected.mode = "toggle";
  expected.skipped_permissions = {"accessibility"};
  expected.skipped_model = true;
  expected.onboarding_complete = true;
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(config_text(), config_file_text(expected));
  EXPECT_TRUE(windows_.hidden.count(kOnboardingLabel)) << "the setup window is still shown";
  // Asked again through the status command, to show that the setup page would now see a completed
  // run too.
  Result<SetupStatus> status = commands::get_setup_status(*app_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->onboarding_complete);
}

TEST_F(SetupCommands, AFailedEndOfSetupChangesNothing) {
  const struct {
    const char* what;
    bool poisoned;
    const char* error_start;
  } cases[] = {
      {"the record cannot be saved", false, "Erro ao salvar: "},
      {"the settings lock is poisoned", true,
       "Erro ao acessar configuração: poisoned lock: another task failed inside"},
  };
  for (const auto& c : cases) {
    // Both ways of ending the setup go through both failures, four rounds in all.
    for (bool repair : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (repair ? " (repair)" : " (first run)"));
      // A fresh application and fresh windows for each round, so a lock poisoned in one round
      // cannot fail the next.
      auto app = std::make_shared<testing::FakeApp>();
      FakeWindows windows;
      (void)windows.show(kOnboardingLabel);
      // Read before the failure is arranged, because a poisoned lock no longer gives out the
      // record.
      const AppConfig before = *app->state()->config->lock();
      if (c.poisoned) {
        poison(*app->state()->config);
      } else {
        break_saving();
      }
      const Result<void> result = repair
                                      ? commands::finish_permission_repair(*app, windows, {"microphone"})
                                      : commands::complete_onboarding(*app, windows, a_finish());
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
      EXPECT_TRUE(windows.shown.count(kOnboardingLabel)) << "the setup window was left";
      // Behind a poisoned lock the record cannot be read for comparison, so that case checks only
      // the error and the window.
      if (!c.poisoned) {
        EXPECT_EQ(*app->state()->config->lock(), before) << "the running record changed";
        EXPECT_TRUE(fs::exists(config_file_path() / "kept")) << "config.json was replaced";
        EXPECT_EQ(key_of(*app->state()), before.shortcut);
        // Clears the path for the next round: break_saving() starts with fs::remove, which throws
        // on a folder that is not empty.
        fs::remove_all(config_file_path());
      }
    }
  }
}

TEST_F(SetupCommands, AChangeTooLargeToReadBackIsRefusedAndTheNextOneSaves) {
  // 5 << 20 is 5 * 1,048,576 = 5,242,880 characters, so this one value is enough to push the
  // written settings past the limit, whichever field carries it.
  const std::string huge(5 << 20, 'p');  // 5 MiB: past what config.json may hold
  const struct {
    const char* what;
    // Gives the three commands one shape, though they take the oversized text in different places:
    // the language, the finish record and the list of skipped ids.
    std::function<Result<void>()> change;
  } cases[] = {
      {"the language step",
       [&] {
         auto status = commands::save_setup_progress(*app_, huge, std::nullopt, "F8", "toggle");
         // The language step answers with a status; only its success or error is kept, to fit the
         // common type.
         return status ? ok_result() : Result<void>(make_error(status.error()));
       }},
      {"the end of a first run",
       [&] {
         SetupFinish finish = a_finish();
         finish.language = huge;
         return commands::complete_onboarding(*app_, windows_, finish);
       }},
      {"the end of a repair run",
       [&] { return commands::finish_permission_repair(*app_, windows_, {huge}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AppConfig before = stored();
    const std::string file_before = config_text();

    const Result<void> refused = c.change();
    ASSERT_FALSE(refused);
    // Only the start is compared, as the rest of the message depends on the size, and the printed
    // part is cut to 200 characters.
    EXPECT_TRUE(refused.error().starts_with("Erro ao salvar: the settings would take "))
        << refused.error().substr(0, 200);
    // Compared whole, not printed: a failure would print megabytes.
    EXPECT_TRUE(stored() == before) << "the refused change is running";
    // The engine's language and the hotkey's key are copies derived from the settings. If they
    // were updated before the save was refused, they would disagree with the record that is still
    // running.
    EXPECT_TRUE(configured_language(app_->state()->engine) == before.language)
        << "the engine's language changed";
    EXPECT_EQ(key_of(*app_->state()), before.shortcut);
    EXPECT_TRUE(config_text() == file_before) << "config.json changed";
    EXPECT_TRUE(windows_.shown.count(kOnboardingLabel)) << "the setup window was left";

    // An ordinary change must go through right after the refusal, which shows that nothing of the
    // oversized one was left behind to block later saves.
    Result<SetupStatus> next =
        commands::save_setup_progress(*app_, "en", std::nullopt, "F8", "toggle");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(config_text(), config_file_text(stored()));
    EXPECT_EQ(stored().shortcut, "F8");
    // Puts back all that the successful save changed: first the running record, then the engine's
    // and hotkey's copies, then the file. Editing the record directly goes around the commands, so
    // the copies are refreshed by hand.
    app_->edit_config([&](AppConfig& config) { config = before; });
    commands::refresh_derived_copies(*app_->state(), before);
    ASSERT_TRUE(save_config(before));
  }
}

// The stored list holds "accessibility" and four ids arrive. "accessibility" is already there,
// "microphone" is added once, and the repeats of both are dropped, which leaves two ids in the
// order they first appeared.
TEST_F(SetupCommands, ARepairAddsEachSkippedIdOnce) {
  app_->edit_config([](AppConfig& config) {
    config.onboarding_complete = true;
    config.skipped_permissions = {"accessibility"};
  });
  ASSERT_TRUE(commands::finish_permission_repair(
      *app_, windows_, {"accessibility", "microphone", "accessibility", "microphone"}));
  // Starts from the defaults again, so a repair that changed anything besides the skipped ids
  // would show up here.
  AppConfig expected;
  expected.onboarding_complete = true;
  expected.skipped_permissions = {"accessibility", "microphone"};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(config_text(), config_file_text(expected));
  EXPECT_TRUE(windows_.hidden.count(kOnboardingLabel));
}

}  // namespace
}  // namespace velquin
