#include "app/app_windows.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "appstate/app_description.h"
#include "fake_app.h"
#include "fake_windows.h"
#include "log_capture.h"

namespace velquin {
namespace {

using Calls = std::vector<std::string>;

// The member order matters: `home_` is built before `app_` and destroyed after it, so the app
// lives entirely inside the isolated home.
class MainWindowRule : public ::testing::Test {
 protected:
  void set_setup_complete(bool complete) {
    app_->edit_config([&](AppConfig& c) { c.onboarding_complete = complete; });
  }
  // The exception is thrown while `config` still holds the settings lock, so the lock is let go by
  // stack unwinding, as it would be after a writer that failed halfway. Later reads then get no
  // usable settings.
  void poison_settings() {
    try {
      auto config = app_->state()->config->lock();
      throw std::runtime_error("a writer failed");
    } catch (const std::runtime_error&) {
    }
  }
  // Looks up with at(), so asking for a window that was never made throws and fails the test
  // instead of quietly adding an empty one, as operator[] would.
  testing::FakeWindows::Window& w(const std::string& label) { return windows_.windows.at(label); }

  testing::IsolatedHome home_;
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  testing::FakeWindows windows_;
};


// The order is part of the contract: the window is fitted before it is centred, because the centre
// depends on the final size, and both happen before it is shown, so the user does not see it jump.
const Calls kSetupComesUp = {"create onboarding",   "hide_on_close onboarding",
                             "fit_to_work_area onboarding", "center onboarding",
                             "show onboarding",     "unminimize onboarding",
                             "set_focus onboarding"};
// Unlike the setup window, this one is neither fitted nor centred after it is built.
const Calls kSettingsComesUp = {"create settings", "hide_on_close settings", "show settings",
                                "unminimize settings", "set_focus settings"};

TEST_F(MainWindowRule, SetupWindowWhileSetupIsNeededSettingsOtherwise) {
  set_setup_complete(false);
  open_main_window(*app_, windows_);
  EXPECT_EQ(windows_.calls, kSetupComesUp);
  EXPECT_TRUE(w(kOnboardingLabel).visible && w(kOnboardingLabel).focused);
  EXPECT_FALSE(windows_.exists(kSettingsLabel));

  // A new set of windows is needed here: the setup window left visible in `windows_` would win
  // over the finished setup.
  testing::FakeWindows fresh;
  set_setup_complete(true);
  open_main_window(*app_, fresh);
  EXPECT_EQ(fresh.calls, kSettingsComesUp);
  EXPECT_FALSE(fresh.exists(kOnboardingLabel));
}

// Both tables must say not visible, since the close rule, and for the setup window the size and
// place, are applied between building and showing.
TEST_F(MainWindowRule, WindowsAreBuiltHiddenFromTheirTables) {
  const shell::WindowDescription settings = settings_window_description();
  EXPECT_EQ(settings.label, "settings");
  EXPECT_EQ(settings.page, "settings.html");
  EXPECT_EQ(settings.title, "Velquin Settings");
  EXPECT_EQ(std::make_pair(settings.width, settings.height), std::make_pair(740, 660));
  EXPECT_TRUE(settings.resizable && settings.minimizable && settings.maximizable && settings.decorations);
  EXPECT_FALSE(settings.visible || settings.always_on_top);

  const shell::WindowDescription setup = onboarding_window_description();
  EXPECT_EQ(setup.label, "onboarding");
  EXPECT_EQ(setup.page, "onboarding.html");
  EXPECT_EQ(setup.title, "Velquin");
  EXPECT_EQ(std::make_pair(setup.width, setup.height), std::make_pair(520, 760));
  EXPECT_FALSE(setup.resizable || setup.minimizable || setup.maximizable || setup.visible);
  EXPECT_TRUE(setup.decorations);
}

TEST_F(MainWindowRule, AVisibleSetupWindowWinsOverFinishedSetup) {
  set_setup_complete(true);
  // Adds the window directly, without a create call, as if it had been opened earlier.
  windows_.windows[kOnboardingLabel].visible = true;
  open_main_window(*app_, windows_);
  // The setup window already has the focus from the call before, the state in which a settings
  // window would be hidden. The toggle must leave it focused and still make no settings window.
  toggle_main_window(*app_, windows_);
  EXPECT_FALSE(windows_.exists(kSettingsLabel));
  EXPECT_TRUE(w(kOnboardingLabel).focused);

  // A hidden one does not.
  w(kOnboardingLabel).visible = false;
  open_main_window(*app_, windows_);
  EXPECT_TRUE(windows_.exists(kSettingsLabel) && w(kSettingsLabel).focused);
}

// Settings that can't be read count as setup not needed, so the settings window comes up, unless a
// setup window is already on screen, which then keeps its place.
TEST_F(MainWindowRule, UnreadableSettingsLeaveTheDecisionToTheSetupWindow) {
  poison_settings();
  open_main_window(*app_, windows_);
  EXPECT_EQ(windows_.calls, kSettingsComesUp);

  testing::FakeWindows with_setup;
  with_setup.windows[kOnboardingLabel].visible = true;
  open_main_window(*app_, with_setup);
  EXPECT_FALSE(with_setup.exists(kSettingsLabel));
}

// Walks one window through the toggle's states: absent, so built and shown; visible and focused,
// so hidden; hidden, so shown; visible without focus, so brought forward. The record is cleared
// before each later step so that a comparison covers a single click.
TEST_F(MainWindowRule, LeftClickTogglesAFocusedSettingsWindow) {
  set_setup_complete(true);
  toggle_main_window(*app_, windows_);
  EXPECT_EQ(windows_.calls, kSettingsComesUp);
  ASSERT_TRUE(w(kSettingsLabel).visible && w(kSettingsLabel).focused);

  windows_.calls.clear();
  toggle_main_window(*app_, windows_);
  EXPECT_EQ(windows_.calls, Calls({"hide settings"}));
  EXPECT_FALSE(w(kSettingsLabel).visible);

  windows_.calls.clear();
  // Hidden and minimized at once: showing alone would leave it minimized, hence the separate
  // unminimize step before the focus.
  w(kSettingsLabel).minimized = true;
  toggle_main_window(*app_, windows_);
  EXPECT_EQ(windows_.calls, Calls({"show settings", "unminimize settings", "set_focus settings"}));
  EXPECT_TRUE(w(kSettingsLabel).visible && w(kSettingsLabel).focused && !w(kSettingsLabel).minimized);

  // Visible but behind another window: brought forward, not hidden.
  w(kSettingsLabel).focused = false;
  windows_.calls.clear();
  toggle_main_window(*app_, windows_);
  EXPECT_EQ(windows_.calls, Calls({"show settings", "unminimize settings", "set_focus settings"}));

  // A focus query without an answer counts as not focused.
  windows_.failing = {"is_focused"};
  windows_.calls.clear();
  toggle_main_window(*app_, windows_);
  // The first call is enough to tell the branches apart, as hiding would have begun with "hide
  // settings".
  EXPECT_EQ(windows_.calls.front(), "show settings");
}

TEST_F(MainWindowRule, OpeningTheAppAgainBringsTheMainWindowOnlyWhenNothingIsOnScreen) {
  set_setup_complete(true);
  struct Case {
    const char* visible;        // the window on screen, if any
    const char* failing_query;  // a visibility query without an answer
    Calls calls;
  };
  // Any of the three windows on screen is enough to do nothing, even the overlay. In the last row
  // the overlay is visible but its query fails, which counts as not on screen, so the settings
  // window comes up.
  const Case cases[] = {
      {nullptr, nullptr, kSettingsComesUp},
      {kOverlayLabel, nullptr, {}},
      {kSettingsLabel, nullptr, {}},
      {kOnboardingLabel, nullptr, {}},
      {kOverlayLabel, "is_visible overlay", kSettingsComesUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visible ? c.visible : "none");
    testing::FakeWindows windows;
    // The overlay exists from start-up, hidden.
    windows.windows[kOverlayLabel];
    if (c.visible) windows.windows[c.visible].visible = true;
    // An entry may name a call for one window, as here, or a bare call such as "create".
    if (c.failing_query) windows.failing = {c.failing_query};
    reopen_app(*app_, windows);
    EXPECT_EQ(windows.calls, c.calls);
  }
}

TEST_F(MainWindowRule, ClosingHidesAndReopeningReusesTheWindow) {
  set_setup_complete(true);
  open_main_window(*app_, windows_);
  EXPECT_TRUE(windows_.close(kSettingsLabel));
  EXPECT_FALSE(w(kSettingsLabel).visible);
  open_main_window(*app_, windows_);
  // The count runs over both openings, so 1 proves that the second one reused the hidden window.
  EXPECT_EQ(std::count(windows_.calls.begin(), windows_.calls.end(), "create settings"), 1);
  EXPECT_TRUE(w(kSettingsLabel).visible);

  set_setup_complete(false);
  show_onboarding_window(*app_, windows_);
  EXPECT_TRUE(windows_.close(kOnboardingLabel));
  show_onboarding_window(*app_, windows_);
  EXPECT_EQ(std::count(windows_.calls.begin(), windows_.calls.end(), "create onboarding"), 1);
}

TEST_F(MainWindowRule, BuildAndShowFailuresAreLogged) {
  testing::LogCapture logs;
  set_setup_complete(true);
  windows_.failing = {"create"};
  open_main_window(*app_, windows_);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib", "window: falha ao criar settings: boom"));
  // The attempt itself is recorded, and no later step is tried on a window that does not exist.
  EXPECT_EQ(windows_.calls, Calls({"create settings"}));

  // A failed setup window leaves two log lines: the technical cause from the build step and a
  // general message from the caller.
  set_setup_complete(false);
  windows_.calls.clear();
  show_onboarding_window(*app_, windows_);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib", "window: falha ao criar onboarding: boom"));
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib", "Não foi possível abrir a configuração inicial."));
  EXPECT_EQ(windows_.calls, Calls({"create onboarding"}));

  // Made by someone else meanwhile: found again and shown; its own show
  // failure is logged, and unminimise and focus are still tried.
  windows_.create_fails_but_exists = true;
  windows_.failing = {"create", "show"};
  windows_.calls.clear();
  show_onboarding_window(*app_, windows_);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib",
                            "configuração inicial não apareceu: show failed"));
  // There is no "hide_on_close" here, in contrast to kSetupComesUp: that step belongs to a
  // successful build, while a window found again goes straight to fitting.
  EXPECT_EQ(windows_.calls, Calls({"create onboarding", "fit_to_work_area onboarding",
                                   "center onboarding", "show onboarding",
                                   "unminimize onboarding", "set_focus onboarding"}));
}

TEST_F(MainWindowRule, WithoutAShellNothingIsShown) {
  testing::LogCapture logs;
  // No window set is passed, so the call goes through the app itself, which has no shell behind
  // it. The result must be empty and the cause logged, without a crash.
  EXPECT_FALSE(open_app_window(*app_, true).has_value());
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib",
                            "window: falha ao criar settings: window settings: no shell to create it"));
}

}  // namespace
}  // namespace velquin
