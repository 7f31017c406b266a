// The application's start-up, in process, up to the built shell: what exists
// on disk and on screen before the event loop runs.
#include "app/app.h"

#include <gtest/gtest.h>


#include "config_printer.h"
#include "isolated_dirs.h"
#include "test_files.h"

namespace velquin {
namespace {

using testing::read_file;

TEST(StartUp, FirstLaunchWritesTheNewRecordAndCreatesOnlyTheHiddenOverlay) {
  testing::IsolatedHome home;
  // Guards the premise: with the folder already there, the checks below would not prove that
  // start-up creates it.
  ASSERT_FALSE(std::filesystem::exists(home.data_dir()));

  App app = build_app(LaunchOptions{});

  const std::string text = read_file(home.data_dir() / "config.json");
  EXPECT_EQ(text, config_file_text(AppConfig{}));
  // Counted apart from config_file_text, so a change of layout that alters both sides of the
  // comparison above still shows up here.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "models"));

  EXPECT_EQ(*app.state->config->lock(), AppConfig{});
  // One dereference goes through the lock's guard to the shared name, the second to the string
  // itself.
  EXPECT_EQ(**app.state->hotkey->key_name.lock(), "AltGr");
  EXPECT_TRUE(app.state->hotkey->hold.load());
  EXPECT_TRUE(app.setup_needed);

  // Setup is needed here, yet no window for it exists: build_app leaves that to a later step.
  ASSERT_EQ(app.shell->window_labels(), std::vector<std::string>{"overlay"});
  auto overlay = app.shell->window("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(*overlay->is_visible());
  auto size = overlay->inner_size();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 520);
  EXPECT_EQ(size->height, 168);
  auto attributes = overlay->attributes();
  ASSERT_TRUE(attributes) << attributes.error();
  EXPECT_FALSE(attributes->decorated);
  EXPECT_FALSE(attributes->accepts_focus);
  EXPECT_TRUE(attributes->keep_above);
  EXPECT_TRUE(attributes->sticky);
  EXPECT_TRUE(attributes->skip_taskbar);
  EXPECT_FALSE(attributes->resizable);
  EXPECT_EQ(attributes->title, "Velquin Overlay");
  EXPECT_EQ(attributes->url, "velquin://localhost/overlay.html");
}

// The record has no onboarding_complete entry, so writing it back with defaults filled in would
// change the text. Comparing the whole file catches that.
TEST(StartUp, AnExistingRecordIsUsedAsReadAndItsKeyModeApplied) {
  testing::IsolatedHome home;
  const std::string text =
      R"({"language": "en", "mode": "toggle", "shortcut": "F8", "auto_paste": false, "show_overlay": true})";
  testing::write_file(home.data_dir() / "config.json", text);

  App app = build_app(LaunchOptions{});

  EXPECT_EQ(read_file(home.data_dir() / "config.json"), text);
  EXPECT_EQ(app.state->config->lock()->language, "en");
  EXPECT_EQ(**app.state->hotkey->key_name.lock(), "F8");
  // The mode "toggle" clears the hold flag, whereas the default record in the first test sets it.
  EXPECT_FALSE(app.state->hotkey->hold.load());
}

TEST(StartUp, SetupIsNeededAgainWhileARequiredPermissionIsMissing) {
  testing::IsolatedHome home;
  testing::ScopedEnv env;
  // Setup is recorded as finished, so only the missing permission can make it needed again.
  testing::write_file(home.data_dir() / "config.json",
                      R"({"language": "pt", "mode": "toggle", "shortcut": "F8", "auto_paste": true,
                          "show_overlay": true, "onboarding_complete": true})");
  // Must be set before build_app, which settles setup_needed during the call.
  env.set("VELQUIN_SIM_PERMISSIONS", "accessibility:not_determined");
  EXPECT_TRUE(build_app(LaunchOptions{}).setup_needed);
}

TEST(SetupNeeded, FollowsSetupProgressPermissionsAndSkips) {
  using State = PermissionState;
  // Marks all three permissions as required, so each case below varies only the states; the last
  // one changes the required flag by hand.
  auto snapshot = [](State microphone, State input_monitoring, State accessibility) {
    return std::vector<PermissionStatus>{{"microphone", true, microphone},
                                         {"input_monitoring", true, input_monitoring},
                                         {"accessibility", true, accessibility}};
  };
  AppConfig complete;
  complete.onboarding_complete = true;
  AppConfig mic_skipped = complete;
  mic_skipped.skipped_permissions = {"microphone"};

  // A default record has not finished setup, which is enough by itself even with everything
  // granted.
  EXPECT_TRUE(setup_needed(AppConfig{}, snapshot(State::granted, State::granted, State::granted)));
  EXPECT_FALSE(setup_needed(complete, snapshot(State::granted, State::granted, State::granted)));
  EXPECT_TRUE(setup_needed(complete, snapshot(State::granted, State::granted, State::not_determined)));
  EXPECT_TRUE(setup_needed(complete, snapshot(State::denied, State::granted, State::granted)));
  // Skipping the microphone excuses its missing grant, so nothing is left to ask for.
  EXPECT_FALSE(setup_needed(mic_skipped, snapshot(State::not_determined, State::granted, State::granted)));
  // The skip covers only the permission it names: a denied input_monitoring still calls for setup.
  EXPECT_TRUE(setup_needed(mic_skipped, snapshot(State::granted, State::denied, State::granted)));
  // The state not_required counts as satisfied, just like granted, although the entry is marked
  // required.
  EXPECT_FALSE(setup_needed(complete, snapshot(State::granted, State::not_required, State::granted)));
  auto not_required = snapshot(State::denied, State::granted, State::granted);
  // Index 0 is the microphone, denied here; once it is not required, its state no longer matters.
  not_required[0].required = false;
  EXPECT_FALSE(setup_needed(complete, not_required));
}

}  // namespace
}  // namespace velquin
