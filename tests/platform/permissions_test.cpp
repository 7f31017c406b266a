// The Input Monitoring and Accessibility layer: simulated states and the
// choice between the simulated and the X11 layer.
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <ostream>

#include "isolated_dirs.h"

namespace velquin::platform {
namespace {

// Checks the permission layer at three points: what simulated states answer to the probes, which
// layer permissions() hands out, and how the X11 layer answers when its display cannot be reached.
// The simulated cases feed a state string to SimPermissions and read back its answers. The layer
// tests share process-wide state, the environment and the installed layer, so they reset the layer
// with install_permissions(nullptr) whenever a new choice is needed.
struct SimCase {
  // Comma-separated name:state entries. A permission left unnamed counts as granted:
  // "microphone:denied" still gives true for all three probes.
  const char* states;
  bool listen;
  bool tap;
  bool trusted;
};

// GoogleTest finds this by argument-dependent lookup and shows the state string for a failing case
// instead of the struct's raw bytes.
void PrintTo(const SimCase& c, std::ostream* out) { *out << '"' << c.states << '"'; }

class SimFromVariable : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimFromVariable, GivesTheProbes) {
  const SimCase& c = GetParam();
  SimPermissions sim(c.states);
  EXPECT_EQ(sim.listen_event_access(), c.listen);
  EXPECT_EQ(sim.can_create_listen_tap(), c.tap);
  EXPECT_EQ(sim.accessibility_trusted(), c.trusted);
}

// Input monitoring decides both the listen and the tap probe, accessibility only the trusted one.
// Denied, restricted and not yet determined all read as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimFromVariable,
    ::testing::Values(SimCase{"", true, true, true}, SimCase{"microphone:denied", true, true, true},
                      SimCase{"input_monitoring:denied", false, false, true},
                      SimCase{"input_monitoring:not_determined", false, false, true},
                      SimCase{"input_monitoring:restricted", false, false, true},
                      SimCase{"accessibility:not_determined", true, true, false},
                      SimCase{"accessibility:denied,input_monitoring:granted", true, true, false}));

TEST(SimPermissions, RequestsTakeThePromptsAnswer) {
  // The state after ">" is the one the simulated prompt leads to.
  SimPermissions answered("input_monitoring:not_determined>granted,accessibility:"
                          "not_determined>granted");
  answered.request_listen_event_access();
  EXPECT_TRUE(answered.listen_event_access());
  EXPECT_TRUE(answered.can_create_listen_tap());
  // The accessibility prompt sends the user away; the answer shows later.
  EXPECT_FALSE(answered.accessibility_trusted_with_prompt());
  // The second call finds the access granted, so it returns true and the prompt count stays at 1.
  EXPECT_TRUE(answered.accessibility_trusted_with_prompt());
  EXPECT_EQ(answered.accessibility_prompts(), 1);

  // With no ">" part, asking changes nothing.
  SimPermissions refused("input_monitoring:not_determined,accessibility:denied");
  refused.request_listen_event_access();
  EXPECT_FALSE(refused.listen_event_access());
  EXPECT_FALSE(refused.accessibility_trusted_with_prompt());
  EXPECT_FALSE(refused.accessibility_trusted());
}

TEST(SimPermissions, RecordsOpenedPanesAndCanFailToOpen) {
  SimPermissions sim;
  ASSERT_TRUE(sim.open_privacy_pane("pane-a"));
  sim.fail_opening_panes("No such file or directory");
  Result<void> failed = sim.open_privacy_pane("pane-b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
  // The failed attempt is not recorded, so only the first pane is listed.
  EXPECT_EQ(sim.opened_panes(), std::vector<std::string>{"pane-a"});
}

TEST(PermissionsLayer, SimulatedWhenTheVariableIsSetAndInstallableByTests) {
  testing::ScopedEnv env;
  // The unknown state "bogus" is counted as one unreadable entry, while the entry before it still
  // applies.
  env.set("VELQUIN_SIM_PERMISSIONS", "input_monitoring:denied,accessibility:bogus");
  install_permissions(nullptr);
  auto chosen = std::dynamic_pointer_cast<SimPermissions>(permissions());
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->listen_event_access());
  EXPECT_EQ(chosen->unreadable_entries(), 1);
  // The choice is kept: a second call returns the same object.
  EXPECT_EQ(permissions(), chosen);

  auto mine = std::make_shared<SimPermissions>();
  install_permissions(mine);
  // An installed layer wins even though the variable is still set.
  EXPECT_EQ(permissions(), mine);

  env.unset("VELQUIN_SIM_PERMISSIONS");
  // Drops the installed layer so that the next permissions() call chooses again, now without the
  // variable.
  install_permissions(nullptr);
  EXPECT_FALSE(std::dynamic_pointer_cast<SimPermissions>(permissions()));
  install_permissions(nullptr);
}

TEST(X11Permissions, WithoutADisplayNothingIsAllowedAndNoPaneOpens) {
  testing::ScopedEnv env;
  // Set before the layer is made, so it cannot pick up the real display.
  env.set("DISPLAY", ":7391");
  auto x11 = make_x11_permissions();
  EXPECT_FALSE(x11->listen_event_access());
  EXPECT_FALSE(x11->can_create_listen_tap());
  EXPECT_FALSE(x11->accessibility_trusted());
  EXPECT_FALSE(x11->accessibility_trusted_with_prompt());
  Result<void> opened = x11->open_privacy_pane("anything");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace
}  // namespace velquin::platform
