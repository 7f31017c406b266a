// The setup record: how it is computed from the application state and the
// exact form the setup page reads.
#include "setup/setup_status.h"

#include <gtest/gtest.h>

#include "catalog/data_dirs.h"
#include "fake_app.h"
#include "isolated_dirs.h"

namespace velquin {
namespace {


// Builds the setup record from a fake application, simulated permissions, a chosen device tier and
// model files in an isolated home, then checks its values and its written form. What the record
// says about models comes from the disk through caches, so a test that changes the files has to
// clear those caches before it builds again. The settings come from the application's locked
// record, and a poisoned lock fails the whole build.
class SetupStatusTest : public ::testing::Test {
 protected:
  // Clears the caches after the file is written, so the next build looks at the disk and finds it.
  void put(const std::string& filename) {
    testing::make_whisper_model(models_dir() / filename);
    forget();
  }
  // Both caches outlive a single build. If either were kept, a case could still see the models of
  // the case before it.
  void forget() {
    clear_installed_cache();
    clear_is_downloaded_cache();
  }

  testing::IsolatedHome home_;
  testing::ScopedEnv env_;
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
};

// Each row sets up one state of the machine and lists all that should follow from it, so a change
// to one rule shows which other answers move with it.
TEST_F(SetupStatusTest, ComputedFromTheState) {
  const struct {
    const char* what;
    bool complete;
    bool recording;
    const char* tier;
    const char* permissions;
    const char* model_file;  // installed in the models directory; null: none
    // Expected:
    bool repair;
    bool model_ready;
    // Recording needs a completed setup, a usable model and the microphone: it is false in the row
    // with the microphone denied and true in the one that lacks only accessibility. Pasting
    // depends on accessibility alone and is true even with no model.
    bool can_record;
    bool can_paste;
    const char* active_model;  // null: none resolves
    // An installed usable model is recommended itself, such as whisper-base on a capable machine.
    // Otherwise the tier decides: whisper-large-v3-turbo for "capable", whisper-small for
    // "limited". The tiny model does not count as usable, so its row reads like the one with no
    // model.
    const char* recommended_id;
    bool recommended_downloaded;
    // One label is shown even when several conditions hold. Listening wins over an unfinished
    // setup, and a microphone that is off wins over the unavailable key, although no listener runs
    // in that row either.
    const char* tray_label;
  } cases[] = {
      {"setup not complete, whatever the permissions say", false, false, "capable",
       "microphone:denied,accessibility:not_determined", "ggml-base.bin", false, true, false, false,
       "ggml-base.bin", "whisper-base", true, "Velquin: Configuração incompleta"},
      {"a recording during setup, with a valid model", false, true, "capable", "", "ggml-base.bin",
       false, true, false, true, "ggml-base.bin", "whisper-base", true, "Velquin: Ouvindo…"},
      {"no model anywhere", true, false, "capable", "", nullptr, false, false, false, true, nullptr,
       "whisper-large-v3-turbo", false, "Velquin: Falta o modelo de voz"},
      {"only the tiny model is never offered", true, false, "capable", "", "ggml-tiny.bin", false,
       false, false, true, nullptr, "whisper-large-v3-turbo", false,
       "Velquin: Falta o modelo de voz"},
      {"a limited machine is offered its own model", true, false, "limited", "", nullptr, false,
       false, false, true, nullptr, "whisper-small", false, "Velquin: Falta o modelo de voz"},
      {"a limited machine finds its model installed", true, false, "limited", "", "ggml-small.bin",
       false, true, true, true, "ggml-small.bin", "whisper-small", true,
       "Velquin: Tecla de ditar indisponível"},
      {"a missing permission after setup asks for a repair", true, false, "capable",
       "microphone:denied", "ggml-base.bin", true, true, false, true, "ggml-base.bin",
       "whisper-base", true, "Velquin: Microfone desligado"},
      {"no paste without accessibility", true, false, "capable", "accessibility:not_determined",
       "ggml-base.bin", true, true, true, false, "ggml-base.bin", "whisper-base", true,
       "Velquin: Tecla de ditar indisponível"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.set("VELQUIN_TEST_DEVICE_TIER", c.tier);
    testing::SimulatedPermissions permissions(c.permissions);
    // Emptied and made again, so a model installed by an earlier case is gone.
    std::filesystem::remove_all(models_dir());
    std::filesystem::create_directories(models_dir());
    if (c.model_file) put(c.model_file);
    // Needed for the rows without a model file: they skip put(), yet the folder was emptied just
    // above.
    forget();
    app_->edit_config([&](AppConfig& config) { config.onboarding_complete = c.complete; });
    // Stored in every case, not only when true, because the application is shared and the second
    // row turns recording on.
    app_->state()->is_recording->store(c.recording);

    Result<SetupStatus> built = build_setup_status(*app_->state());
    ASSERT_TRUE(built) << built.error();
    const SetupStatus& status = *built;
    EXPECT_EQ(status.onboarding_complete, c.complete);
    EXPECT_EQ(status.repair, c.repair);
    EXPECT_EQ(status.device_tier, c.tier);
    EXPECT_EQ(status.model_ready, c.model_ready);
    EXPECT_EQ(status.can_record, c.can_record);
    EXPECT_EQ(status.can_paste, c.can_paste);
    EXPECT_EQ(status.active_model_filename,
              c.active_model ? std::optional<std::string>(c.active_model) : std::nullopt);
    EXPECT_EQ(status.recommended.model_id, c.recommended_id);
    EXPECT_EQ(status.recommended.is_downloaded, c.recommended_downloaded);
    EXPECT_EQ(status.tray_label, c.tray_label);
    // No listener is marked as running in this fixture, which is why rows with nothing else wrong
    // still carry the label for the unavailable key.
    EXPECT_FALSE(status.listener_running);
    // Both lists keep their full length whatever is installed or granted; a missing model or a
    // denied permission is still an entry.
    ASSERT_EQ(status.models.size(), 9u);
    ASSERT_EQ(status.permissions.size(), 3u);
  }
}

// A missing permission asks for a repair unless its own id was skipped. With the microphone and
// accessibility both denied and only accessibility skipped, the microphone still asks for one. Ids
// are matched by case, so "Input_Monitoring" does not cover "input_monitoring".
TEST_F(SetupStatusTest, ASkippedPermissionAsksForNoRepair) {
  const struct {
    const char* permissions;
    std::vector<std::string> skipped;
    bool repair;
  } cases[] = {
      {"input_monitoring:denied", {"input_monitoring"}, false},
      {"accessibility:not_determined", {"microphone", "accessibility"}, false},
      {"microphone:denied,accessibility:denied", {"accessibility"}, true},
      {"input_monitoring:denied", {"Input_Monitoring"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.permissions) + " with " + ::testing::PrintToString(c.skipped));
    testing::SimulatedPermissions permissions(c.permissions);
    app_->edit_config([&](AppConfig& config) {
      // Set because an unfinished setup reports no repair whatever is missing, which would hide
      // the effect of the skipped list.
      config.onboarding_complete = true;
      config.skipped_permissions = c.skipped;
    });
    Result<SetupStatus> built = build_setup_status(*app_->state());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->repair, c.repair);
  }
}

TEST_F(SetupStatusTest, WrittenAsThePageReadsIt) {
  // A restricted microphone has no form of its own on the page: it is written as "denied" and
  // gives the tray label for a microphone that is off.
  testing::SimulatedPermissions permissions("microphone:restricted");
  env_.set("VELQUIN_TEST_DEVICE_TIER", "capable");
  Result<SetupStatus> built = build_setup_status(*app_->state());
  ASSERT_TRUE(built) << built.error();
  const json::Json written = setup_status_json(*built);

  std::vector<std::string> keys;
  // Collected in the order they are written, so the comparison fixes the order of the keys as well
  // as their names.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "onboarding_complete", "repair", "platform", "device_tier", "permissions",
                      "config", "recommended", "models", "model_ready", "active_model_filename",
                      "listener_running", "can_record", "can_paste", "tray_label"}));
  EXPECT_EQ(written["platform"], "mac");
  EXPECT_EQ(written["permissions"].dump(),
            R"([{"id":"microphone","state":"denied","required":true},)"
            R"({"id":"input_monitoring","state":"granted","required":true},)"
            R"({"id":"accessibility","state":"granted","required":true}])");
  // The application's settings were not edited in this test, so the record must carry the ones the
  // fake starts with, in compact form.
  EXPECT_EQ(written["config"].dump(), config_compact_text(testing::setup_done()));
  // No model is installed here, and the key is still written, as null.
  EXPECT_TRUE(written["active_model_filename"].is_null());
  // The nested models must read exactly as their own serializers write them, so the page meets one
  // form of a model wherever it appears.
  EXPECT_EQ(written["recommended"].dump(), serialize_model_info(built->recommended));
  EXPECT_EQ(written["models"].dump(), serialize_model_list(built->models));
  EXPECT_EQ(written["tray_label"], "Velquin: Microfone desligado");
}

TEST_F(SetupStatusTest, APoisonedSettingsLockFailsTheRecord) {
  try {
    // The guard has to be alive when the exception is thrown, since unwinding through it is what
    // poisons the lock.
    auto guard = app_->state()->config->lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  Result<SetupStatus> built = build_setup_status(*app_->state());
  // The build returns an error that says which step failed, and no partly filled record.
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Erro ao obter configuração: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velquin
