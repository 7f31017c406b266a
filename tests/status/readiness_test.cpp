// The permission snapshot, readiness and the privacy panes.
#include "status/readiness.h"

#include <gtest/gtest.h>

#include "fake_app.h"

namespace velquin {
namespace {

using testing::FakeApp;
using testing::ModelFile;
using testing::SimulatedPermissions;

// The simulated permissions last until the return, so the snapshot is taken while they stand and
// the caller gets plain values.
std::vector<PermissionStatus> snapshot_of(const std::string& states) {
  SimulatedPermissions sim(states);
  return permission_snapshot();
}

// Each case lists only what differs: a permission left out is expected as granted. Comparing whole
// vectors fixes the order as well as the states, and other tests here rely on Input Monitoring
// being at index 1.
TEST(PermissionSnapshot, ReadsTheThreePermissionsInOrder) {
  using S = PermissionState;
  struct Case {
    const char* states;
    S microphone, input_monitoring, accessibility;
  };
  for (const Case& c : {
           Case{"", S::granted, S::granted, S::granted},
           Case{"microphone:denied", S::denied, S::granted, S::granted},
           // Restricted by the system reads as denied.
           Case{"microphone:restricted", S::denied, S::granted, S::granted},
           Case{"microphone:not_determined", S::not_determined, S::granted, S::granted},
           // A refusal of Input Monitoring or Accessibility looks unasked.
           Case{"input_monitoring:denied", S::granted, S::not_determined, S::granted},
           Case{"accessibility:denied", S::granted, S::granted, S::not_determined},
           Case{"accessibility:restricted,input_monitoring:restricted", S::granted,
                S::not_determined, S::not_determined},
       }) {
    EXPECT_EQ(snapshot_of(c.states),
              (std::vector<PermissionStatus>{{"microphone", true, c.microphone},
                                             {"input_monitoring", true, c.input_monitoring},
                                             {"accessibility", true, c.accessibility}}))
        << c.states;
  }
}

// Permission alone is not enough to count as granted: the system must also hand out a listening
// tap. The snapshot and the probe have to agree both without the tap and with it.
TEST(PermissionSnapshot, AllowedListeningWithoutATapIsNotDetermined) {
  auto sim = std::make_shared<platform::SimPermissions>();
  sim->set_listen_tap_available(false);
  platform::install_permissions(sim);
  EXPECT_EQ(permission_snapshot()[1].state, PermissionState::not_determined);
  EXPECT_FALSE(input_monitoring_probe());
  sim->set_listen_tap_available(true);
  EXPECT_EQ(permission_snapshot()[1].state, PermissionState::granted);
  EXPECT_TRUE(input_monitoring_probe());
  // The simulation was installed by hand, with no guard object to take it out, so the test does it
  // here.
  platform::install_permissions(nullptr);
}

TEST(MicrophoneStatus, IsTheSnapshotsMicrophoneByte) {
  {
    // The inner block ends the first simulation before the second one is set up. Denied is byte 1
    // and not determined is byte 2.
    SimulatedPermissions denied("microphone:denied");
    EXPECT_EQ(microphone_status(), 1);
  }
  SimulatedPermissions asked("microphone:not_determined");
  EXPECT_EQ(microphone_status(), 2);
}

// Member order matters: the isolated home is in place before the app is built and goes away after
// it, and state_ refers into app_, so it must come last.
class ReadinessOf : public ::testing::Test {
 protected:
  testing::IsolatedHome home_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  AppState& state_ = *app_->state();
};

// The steps build on each other: flags and the model file stay as the previous step left them, so
// moving a step changes what the later ones see.
TEST_F(ReadinessOf, FillsEveryField) {
  AppConfig config;
  config.onboarding_complete = true;
  const std::vector<PermissionStatus> all_granted = snapshot_of("");

  testing::put_model(ModelFile::none);
  EXPECT_EQ(readiness(state_, config, all_granted),
            (Readiness{true, true, false, false, ModelState::missing, KeyState::none}));

  testing::put_model(ModelFile::invalid);
  EXPECT_EQ(readiness(state_, config, all_granted).model_state, ModelState::invalid);

  testing::put_model(ModelFile::valid);
  // An active listener without a registered key reads as registering; setting key_registered below
  // is enough to turn that into registered.
  state_.listener_active->store(true);
  state_.is_recording->store(true);
  EXPECT_EQ(readiness(state_, config, all_granted),
            (Readiness{true, true, false, true, ModelState::valid, KeyState::registering}));
  state_.key_registered->store(true);
  EXPECT_EQ(readiness(state_, config, all_granted).key_state, KeyState::registered);
  // Registered wins even when the active flag is already clear.
  state_.listener_active->store(false);
  EXPECT_EQ(readiness(state_, config, all_granted).key_state, KeyState::registered);

  config.onboarding_complete = false;
  // A second spelling that differs in case does not disturb the match. The trailing space further
  // down does, so entries are not trimmed.
  config.skipped_permissions = {"Input_Monitoring", "input_monitoring"};
  Readiness skipped = readiness(state_, config, all_granted);
  EXPECT_FALSE(skipped.onboarding_complete);
  EXPECT_TRUE(skipped.input_monitoring_skipped);
  config.skipped_permissions = {"input_monitoring "};
  EXPECT_FALSE(readiness(state_, config, all_granted).input_monitoring_skipped);
}

TEST_F(ReadinessOf, MicrophoneIsUsableOnlyWhenGrantedOrNotRequired) {
  AppConfig config;
  using S = PermissionState;
  for (auto [state, ok] : {std::pair{S::granted, true}, std::pair{S::not_required, true},
                           std::pair{S::denied, false}, std::pair{S::not_determined, false}}) {
    // The snapshot is passed in, so a list with a single entry is enough; no simulation is needed.
    EXPECT_EQ(readiness(state_, config, {{"microphone", true, state}}).microphone_ok, ok);
  }
  // A snapshot without a microphone entry counts as not usable, even when another permission is
  // granted.
  EXPECT_FALSE(readiness(state_, config, {{"accessibility", true, S::granted}}).microphone_ok);
}

TEST(OpenPrivacySettings, MapsIdsToPanesAndReportsFailure) {
  auto sim = std::make_shared<platform::SimPermissions>();
  platform::install_permissions(sim);
  ASSERT_TRUE(open_privacy_settings("microphone"));
  ASSERT_TRUE(open_privacy_settings("input_monitoring"));
  ASSERT_TRUE(open_privacy_settings("accessibility"));
  // Ids are matched exactly: "Microphone" with a capital is as unknown as "camera". The list of
  // opened panes below holds just the three accepted ids, which shows that the refused ones opened
  // nothing.
  EXPECT_EQ(open_privacy_settings("camera").error(), "Permissão desconhecida.");
  EXPECT_EQ(open_privacy_settings("Microphone").error(), "Permissão desconhecida.");
  const std::string prefix =
      "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?";
  EXPECT_EQ(sim->opened_panes(),
            (std::vector<std::string>{prefix + "Privacy_Microphone", prefix + "Privacy_ListenEvent",
                                      prefix + "Privacy_Accessibility"}));

  // From here on the simulation fails to open panes, and its reason must appear after the fixed
  // Portuguese sentence.
  sim->fail_opening_panes("No such file or directory");
  EXPECT_EQ(open_privacy_settings("microphone").error(),
            "Não foi possível abrir os Ajustes do Sistema: No such file or directory");

  // Linux has no privacy panes: the failure path, never a crash.
  platform::install_permissions(platform::make_x11_permissions());
  Result<void> linux = open_privacy_settings("accessibility");
  // Stops the test if the call succeeded, because the next check reads the error.
  ASSERT_FALSE(linux);
  EXPECT_EQ(linux.error(),
            "Não foi possível abrir os Ajustes do Sistema: this desktop has no privacy settings "
            "panes");
  platform::install_permissions(nullptr);
}

}  // namespace
}  // namespace velquin
