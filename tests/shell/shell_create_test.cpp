/*
 * Checks that creating the shell without a usable X11 display returns an error with a readable
 * message, and that page names are turned into addresses on the app's own origin.
 */
#include "shell/shell.h"
#include "isolated_dirs.h"
#include "test_description.h"

#include <gtest/gtest.h>

namespace velquin::shell {
namespace {

TEST(ShellCreate, NeedsAnX11Display) {
  // The cast gives both list elements the same type. A Wayland session alone is not enough, and
  // the message is the same with or without one.
  for (const char* wayland : {static_cast<const char*>(nullptr), "wayland-0"}) {
    velquin::testing::ScopedEnv env;
    env.unset("DISPLAY");
    if (wayland) env.set("WAYLAND_DISPLAY", wayland);
    bool setup_ran = false;
    auto shell = Shell::create(testing::app_description(), {}, nullptr,
                               [&](Shell&) { setup_ran = true; });
    ASSERT_FALSE(shell.ok());
    EXPECT_EQ(shell.error(), "Velquin needs an X11 session (DISPLAY is not set)");
    // Setup must not run for a shell that could not be created.
    EXPECT_FALSE(setup_ran);
  }
  velquin::testing::ScopedEnv env;
  // An empty value is refused just like a missing one.
  env.set("DISPLAY", "");
  EXPECT_FALSE(Shell::create(testing::app_description(), {}, nullptr, nullptr).ok());
}

TEST(ShellCreate, UnreachableDisplayIsReported) {
  velquin::testing::ScopedEnv env;
  // A display number on which no server is expected to listen.
  env.set("DISPLAY", ":987");
  env.set("XAUTHORITY", "/nonexistent");
  auto shell = Shell::create(testing::app_description(), {}, nullptr, nullptr);
  ASSERT_FALSE(shell.ok());
  EXPECT_EQ(shell.error(), "Velquin could not open the X11 display :987");
}

TEST(ShellCreate, AppUrlsAreOnTheAppOrigin) {
  EXPECT_EQ(app_url("overlay.html"), "velquin://localhost/overlay.html");
  EXPECT_EQ(app_url("assets/icon.png"), "velquin://localhost/assets/icon.png");
}

}  // namespace
}  // namespace velquin::shell
