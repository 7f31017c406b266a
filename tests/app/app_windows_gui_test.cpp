// The settings and setup windows in the real shell on an X display (run
// under Xvfb): built hidden on first use, shown by the main-window rule,
// hidden (not destroyed) by the close button.

#include "app/app_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/shell_app_handle.h"
#include "appstate/app_description.h"
#include "fake_app.h"
#include "launched_program.h"
#include "patience.h"
#include "test_description.h"
#include "work_area.h"
#include "x11_close.h"

namespace velquin {
namespace {

// Polls a window state through the main loop (each query is a round trip
// there), with a deadline; the window manager's answer arrives on its own.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + velquin::testing::patience();
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
  }
  return false;
}

class RealWindows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb"; }

  // Runs `body` on a worker thread (as the update task would) once the
  // loop runs; it must end the loop.
  void run(bool setup_complete, std::function<void(AppHandle&, shell::Shell&)> body) {
    run(setup_complete, shell::testing::app_description(), std::move(body));
  }

  void run(bool setup_complete, shell::AppDescription description,
           std::function<void(AppHandle&, shell::Shell&)> body) {
    auto state = testing::make_test_state(testing::setup_done());
    state->config->lock()->onboarding_complete = setup_complete;
    std::shared_ptr<AppHandle> app;
    std::thread worker;
    auto shell = shell::Shell::create(std::move(description), {}, nullptr,
                                      [&](shell::Shell& s) {
                                        worker = std::thread([&] { body(*app, s); });
                                      });
    ASSERT_TRUE(shell.ok()) << shell.error();
    app = make_shell_app_handle(state, **shell);
    (*shell)->run();
    worker.join();
  }

  testing::IsolatedHome home_;
};

bool visible(AppHandle& app, const char* label) {
  auto w = app.window(label);
  if (!w) return false;
  Result<bool> shown = w->is_visible();
  return shown && *shown;
}

TEST_F(RealWindows, SettingsComeUpAndTheCloseButtonOnlyHidesThem) {
  run(true, [](AppHandle& app, shell::Shell& shell) {
    EXPECT_FALSE(app.window(kSettingsLabel).has_value());
    open_main_window(app);
    ASSERT_TRUE(eventually([&] { return visible(app, kSettingsLabel); }));
    EXPECT_FALSE(app.window(kOnboardingLabel).has_value());
    auto attributes = app.window(kSettingsLabel)->attributes();
    ASSERT_TRUE(attributes.ok());
    EXPECT_EQ(attributes->title, "Velquin Settings");
    EXPECT_EQ(attributes->url, "velquin://localhost/settings.html");
    EXPECT_TRUE(attributes->resizable);

    ASSERT_TRUE(shell::testing::request_close_by_title("Velquin Settings"));
    EXPECT_TRUE(eventually([&] { return !visible(app, kSettingsLabel); }));
    EXPECT_TRUE(app.window(kSettingsLabel).has_value());

    // The same window comes back.
    open_main_window(app);
    EXPECT_TRUE(eventually([&] { return visible(app, kSettingsLabel); }));
    EXPECT_EQ(shell.window_labels().size(), 2u);
    shell.quit(0);
  });
}

TEST_F(RealWindows, SetupNeededBringsTheSetupWindow) {
  run(false, [](AppHandle& app, shell::Shell& shell) {
    open_main_window(app);
    ASSERT_TRUE(eventually([&] { return visible(app, kOnboardingLabel); }));
    EXPECT_FALSE(app.window(kSettingsLabel).has_value());
    auto attributes = app.window(kOnboardingLabel)->attributes();
    ASSERT_TRUE(attributes.ok());
    EXPECT_EQ(attributes->title, "Velquin");
    EXPECT_FALSE(attributes->resizable);

    // The same window, not a second one.
    show_onboarding_window(app);
    EXPECT_EQ(shell.window_labels().size(), 2u);
    shell.quit(0);
  });
}

bool has_outer_rect(AppHandle& app, const char* label, shell::PhysicalRect expected) {
  auto w = app.window(label);
  if (!w) return false;
  Result<shell::PhysicalSize> size = w->outer_size();
  Result<shell::PhysicalPosition> at = w->outer_position();
  return size && at && size->width == expected.size.width && size->height == expected.size.height &&
         at->x == expected.position.x && at->y == expected.position.y;
}

std::string describe_outer_rect(AppHandle& app, const char* label) {
  auto w = app.window(label);
  if (!w) return "no window";
  Result<shell::PhysicalSize> size = w->outer_size();
  Result<shell::PhysicalPosition> at = w->outer_position();
  if (!size || !at) return "no geometry";
  return std::to_string(size->width) + "x" + std::to_string(size->height) + " at " +
         std::to_string(at->x) + "," + std::to_string(at->y);
}

// Whether the window manager comes to announce a work area of that height.
bool work_area_announced(long height) {
  return eventually([height] {
    const std::optional<testing::WorkArea> area = testing::announced_work_area();
    return area && area->height == height;
  });
}

// Whether the setup window is shown framed, its whole frame between the
// screen's top and `bottom`, where a bottom panel begins.
bool frame_inside(AppHandle& app, int bottom) {
  auto w = app.window(kOnboardingLabel);
  if (!w) return false;
  Result<shell::PhysicalSize> size = w->outer_size();
  Result<shell::PhysicalPosition> at = w->outer_position();
  Result<shell::LogicalSize> inner = w->inner_size();
  const bool framed = size && inner && static_cast<int>(size->height) > inner->height;
  return framed && at && visible(app, kOnboardingLabel) && at->y >= 0 &&
         at->y + static_cast<int>(size->height) <= bottom;
}

// A 1080-pixel screen whose panels leave a shorter work area: the setup
// window shrinks to it, centred in it, and gets its own size back once the
// work area is tall enough again.
TEST_F(RealWindows, TheSetupWindowFitsTheWorkAreaWhereItIsShorterThanTheWindow) {
  struct Case {
    testing::WorkArea work_area;
    shell::PhysicalRect expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 736}, {{700, 0}, {520, 736}}},     // a 344 px bottom panel
      {{0, 40, 1920, 600}, {{700, 40}, {520, 600}}},   // panels above and below
      {{0, 0, 1920, 1048}, {{700, 144}, {520, 760}}},  // tall enough: 520 x 760
  };
  ASSERT_EQ(testing::announce_work_area(cases[0].work_area), "");
  run(false, [&](AppHandle& app, shell::Shell& shell) {
    for (const Case& c : cases) {
      ASSERT_EQ(testing::announce_work_area(c.work_area), "");
      show_onboarding_window(app);
      EXPECT_TRUE(eventually([&] { return has_outer_rect(app, kOnboardingLabel, c.expected); }))
          << "work area height " << c.work_area.height << ": " << describe_outer_rect(app, kOnboardingLabel);
      (void)app.window(kOnboardingLabel)->hide();
    }
    shell.quit(0);
  });
}

// The real windows under openbox, beside a bottom panel that leaves 736 of
// the screen's 1080 pixels to the work area.
class ManagedWindows : public RealWindows {
 protected:
  void SetUp() override {
    RealWindows::SetUp();
    ASSERT_TRUE(panel_.shown());
    ASSERT_NE(window_manager_.pid(), 0);
    ASSERT_TRUE(work_area_announced(736)) << "the window manager left no 736-pixel work area";
  }

  pid_t window_manager_pid() const { return window_manager_.pid(); }

 private:
  testing::BottomPanel panel_{344};
  testing::LaunchedProgram window_manager_{{"/usr/bin/openbox"}};
};

// Under a window manager the frame counts too, which is known only once the
// window is framed: the whole frame, title bar included, stays inside the
// work area a bottom panel leaves, so nothing of the page hides behind it.
TEST_F(ManagedWindows, TheSetupWindowsFrameStaysInTheWorkArea) {
  run(false, [&](AppHandle& app, shell::Shell& shell) {
    show_onboarding_window(app);
    EXPECT_TRUE(eventually([&] { return frame_inside(app, 736); })) << describe_outer_rect(app, kOnboardingLabel);
    shell.quit(0);
  });
}

// A window manager may answer an older request only after the window has
// asked for its fitted size (openbox does when it is busy): the window must
// still get the size it was fitted to, and keep it. Here the window manager
// is stopped while the setup window is fitted to a shorter work area, and
// the late answer, the size the window had, reaches the window first.
TEST_F(ManagedWindows, ALateAnswerFromTheWindowManagerLeavesTheSetupWindowItsFittedSize) {
  run(false, [&](AppHandle& app, shell::Shell& shell) {
    const auto inner_height = [&]() -> long {
      auto w = app.window(kOnboardingLabel);
      if (!w) return -1;
      Result<shell::LogicalSize> inner = w->inner_size();
      return inner ? inner->height : -1;
    };
    // -1 while the window is not on screen or asks for no height.
    const auto hinted_height = [] { return shell::testing::min_height_hint_by_title("Velquin").value_or(-1); };
    // Its own scope, so that a failed assertion still ends the loop below.
    [&] {
      show_onboarding_window(app);
      long framed = -1;
      ASSERT_TRUE(eventually([&] {
        framed = hinted_height();
        return framed > 0 && framed < 736 && inner_height() == framed;
      })) << "the framed window never got its fitted size: " << describe_outer_rect(app, kOnboardingLabel);
      const long fitted = 600 - (736 - framed);

      testing::BottomPanel taller(480);  // 600 pixels left
      ASSERT_TRUE(work_area_announced(600)) << "the window manager left no 600-pixel work area";
      // Stopped while it holds the server (as it does to map the panel), the
      // window manager would leave every client waiting for good.
      ASSERT_TRUE(shell::testing::window_manager_caught_up(velquin::testing::patience()))
          << "the window manager never answered a frame extents request";
      ASSERT_EQ(kill(window_manager_pid(), SIGSTOP), 0);
      show_onboarding_window(app);
      const bool asked = eventually([&] { return hinted_height() == fitted; });
      const bool answered = asked && shell::testing::send_configure_notify_by_title("Velquin");
      ASSERT_EQ(kill(window_manager_pid(), SIGCONT), 0);
      ASSERT_TRUE(asked) << "the window never asked for its fitted height, " << fitted << "; it asks for "
                         << hinted_height() << ", its frame: " << describe_outer_rect(app, kOnboardingLabel);
      ASSERT_TRUE(answered);

      EXPECT_TRUE(eventually([&] {
        return hinted_height() == fitted && inner_height() == fitted && frame_inside(app, 600);
      })) << "the window is " << inner_height() << " pixels tall, hinted " << hinted_height() << ", fitted to "
          << fitted << "; its frame: " << describe_outer_rect(app, kOnboardingLabel);
    }();
    shell.quit(0);
  });
}

// Both on-demand windows come up after start-up, when the icons of the
// windows that existed then have long been set.
TEST_F(RealWindows, WindowsMadeOnDemandCarryTheApplicationIcon) {
  shell::AppDescription description = shell::testing::app_description();
  description.default_window_icon = app_description().default_window_icon;
  ASSERT_FALSE(description.default_window_icon.empty());
  run(true, std::move(description), [](AppHandle& app, shell::Shell& shell) {
    open_main_window(app);
    show_onboarding_window(app);
    for (const char* title : {"Velquin Settings", "Velquin"}) {
      std::optional<shell::testing::IconSize> icon;
      EXPECT_TRUE(eventually([&] { return (icon = shell::testing::net_wm_icon_by_title(title)).has_value(); }))
          << title << " has no _NET_WM_ICON";
      if (icon) {
        EXPECT_EQ(icon->width, 128) << title;
        EXPECT_EQ(icon->height, 128) << title;
      }
    }
    shell.quit(0);
  });
}

}  // namespace
}  // namespace velquin
