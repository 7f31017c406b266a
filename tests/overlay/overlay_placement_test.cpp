// Where the capsule goes, on fake monitors.
#include "overlay/overlay_placement.h"

#include <gtest/gtest.h>

#include <ostream>

namespace velquin {
namespace {

shell::Monitor monitor(int x, int y, unsigned w, unsigned h, int wx, int wy, unsigned ww,
                       unsigned wh, double scale) {
  return {{x, y}, {w, h}, {wx, wy}, {ww, wh}, scale};
}

struct PlaceCase {
  const char* name;
  shell::Monitor monitor;
  std::optional<shell::PhysicalSize> window;
  shell::PhysicalPosition expected;
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

class OverlayPosition : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(OverlayPosition, IsAsExpected) {
  const PlaceCase& c = GetParam();
  const shell::PhysicalPosition at = overlay_position(c.monitor, c.window);
  EXPECT_EQ(at.x, c.expected.x);
  EXPECT_EQ(at.y, c.expected.y);
}

const shell::PhysicalSize kWindow{1040, 336};  // 520 x 168 at 2x

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayPosition,
    ::testing::Values(
        // Dock at the bottom, 70 points (140 px) on a 2x display under a 50 px
        // menu bar: the capsule's bottom edge is 32 px above the work area's.
        PlaceCase{"dock_bottom_2x", monitor(0, 0, 2880, 1800, 0, 50, 2880, 1610, 2.0), kWindow,
                  {(2880 - 1040) / 2, 50 + 1610 - 336 - 32}},
        // Dock on the left, 100 px, scale 1: lifted by the Dock's thickness.
        PlaceCase{"dock_left", monitor(0, 0, 1920, 1080, 100, 0, 1820, 1080, 1.0),
                  shell::PhysicalSize{520, 168}, {(1920 - 520) / 2, 1080 - 16 - 168 - 100}},
        PlaceCase{"dock_right", monitor(0, 0, 1920, 1080, 0, 0, 1840, 1080, 1.0),
                  shell::PhysicalSize{520, 168}, {700, 1080 - 16 - 168 - 80}},
        // Hidden Dock: m above the work area's bottom, the screen's bottom.
        PlaceCase{"no_dock", monitor(0, 0, 1920, 1080, 0, 0, 1920, 1080, 1.0),
                  shell::PhysicalSize{520, 168}, {700, 1080 - 168 - 16}},
        PlaceCase{"gaps_below_8_are_no_dock", monitor(0, 0, 1920, 1080, 7, 0, 1906, 1073, 1.0),
                  shell::PhysicalSize{520, 168}, {700, 1073 - 168 - 16}},
        // On a tie the bottom keeps the Dock; a later side needs a wider gap.
        PlaceCase{"tie_bottom_wins", monitor(0, 0, 1920, 1080, 60, 0, 1860, 1020, 1.0),
                  shell::PhysicalSize{520, 168}, {700, 1020 - 168 - 16}},
        PlaceCase{"wider_left_wins", monitor(0, 0, 1920, 1080, 61, 0, 1859, 1020, 1.0),
                  shell::PhysicalSize{520, 168}, {700, 1080 - 16 - 168 - 61}},
        // Centred on the whole monitor, on a second monitor to the left.
        PlaceCase{"negative_origin", monitor(-1280, 0, 1280, 1024, -1280, 0, 1280, 1000, 1.0),
                  shell::PhysicalSize{520, 168}, {-1280 + 380, 1000 - 168 - 16}},
        PlaceCase{"odd_width_truncates", monitor(0, 0, 1001, 800, 0, 0, 1001, 800, 1.0),
                  shell::PhysicalSize{500, 100}, {250, 800 - 100 - 16}},
        // Without the window's size, 440 x 80 times the scale; margin 16 x
        // 1.5 = 24.
        PlaceCase{"fallback_size", monitor(0, 0, 2400, 1600, 0, 0, 2400, 1600, 1.5), std::nullopt,
                  {(2400 - 660) / 2, 1600 - 120 - 24}},
        // 16 x 1.03125 = 16.5 rounds away from zero to 17.
        PlaceCase{"margin_rounds_half_away", monitor(0, 0, 1000, 1000, 0, 0, 1000, 1000, 1.03125),
                  shell::PhysicalSize{100, 100}, {450, 1000 - 100 - 17}},
        // Taller than the work area: pinned to its top.
        PlaceCase{"taller_than_work_area", monitor(0, 0, 1920, 1080, 0, 30, 1920, 1050, 1.0),
                  shell::PhysicalSize{520, 1200}, {700, 30}}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// A 1366 x 768 screen over a 32 px bottom panel; the capsule window is
// 520 x 168 and its page draws a 500 x 120 body at its bottom centre.
const shell::Monitor kShortScreen = monitor(0, 0, 1366, 768, 0, 0, 1366, 736, 1.0);
const shell::PhysicalSize kCapsule{520, 168};
const shell::PhysicalRect kBody{{10, 48}, {500, 120}};

shell::PhysicalRect rect(int x, int y, unsigned w, unsigned h) { return {{x, y}, {w, h}}; }

struct ClearCase {
  const char* name;
  shell::Monitor monitor;
  std::optional<shell::PhysicalRect> body;
  std::vector<shell::PhysicalRect> keep_clear;
  shell::PhysicalPosition expected;
};

void PrintTo(const ClearCase& c, std::ostream* out) { *out << c.name; }

class OverlayClearOfWindows : public ::testing::TestWithParam<ClearCase> {};

TEST_P(OverlayClearOfWindows, IsAsExpected) {
  const ClearCase& c = GetParam();
  const shell::PhysicalPosition at = overlay_position_clear_of(c.monitor, kCapsule, c.body, c.keep_clear);
  EXPECT_EQ(at.x, c.expected.x);
  EXPECT_EQ(at.y, c.expected.y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayClearOfWindows,
    ::testing::Values(
        ClearCase{"nothing_to_keep_clear", kShortScreen, kBody, {}, {423, 736 - 168 - 16}},
        // A tall screen: the setup window ends above the body; only the
        // transparent margin lies over it, so the usual place stays.
        ClearCase{"only_the_margin_over_a_window",
                  monitor(0, 0, 1920, 1080, 0, 0, 1920, 1048, 1.0), kBody,
                  {rect(700, 144, 520, 760)}, {700, 1048 - 168 - 16}},
        // Settings in the top-left corner: the bottom's right end is clear.
        ClearCase{"beside_a_window_on_the_left", kShortScreen, kBody, {rect(0, 0, 740, 660)},
                  {1366 - 16 - 510, 736 - 168 - 16}},
        ClearCase{"beside_a_window_on_the_right", kShortScreen, kBody, {rect(626, 0, 740, 660)},
                  {16 - 10, 736 - 168 - 16}},
        // The setup window fitted to the whole work area, centred: nowhere is
        // clear, so the body goes 16 px below the top, over its heading.
        ClearCase{"over_the_heading_of_a_full_height_window", kShortScreen, kBody,
                  {rect(423, 0, 520, 736)}, {423, 16 - 48}},
        // A window low on the screen leaves the top clear.
        ClearCase{"top_when_the_bottom_is_taken", kShortScreen, kBody,
                  {rect(0, 300, 1366, 436)}, {423, 16 - 48}},
        // The body not known: the whole window must keep clear.
        ClearCase{"whole_window_without_a_body", monitor(0, 0, 1920, 1080, 0, 0, 1920, 1048, 1.0),
                  std::nullopt, {rect(700, 144, 520, 760)}, {1920 - 16 - 520, 1048 - 168 - 16}}),
    [](const ::testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

TEST(ChooseOverlayMonitor, PrefersTheMonitorUnderThePointer) {
  const shell::Monitor left = monitor(-1920, 0, 1920, 1080, -1920, 0, 1920, 1080, 1.0);
  const shell::Monitor main = monitor(0, 0, 2560, 1440, 0, 25, 2560, 1415, 2.0);
  const Result<std::vector<shell::Monitor>> both = std::vector<shell::Monitor>{left, main};
  const Result<shell::Monitor> primary = main;
  const Result<shell::Monitor> no_primary = make_error("none");
  auto at = [](int x, int y) { return Result<shell::PhysicalPosition>(shell::PhysicalPosition{x, y}); };

  EXPECT_EQ(choose_overlay_monitor(both, at(-5, 500), primary)->position.x, -1920);
  EXPECT_EQ(choose_overlay_monitor(both, at(0, 0), primary)->position.x, 0);
  // The right and bottom edges belong to the next monitor.
  EXPECT_EQ(choose_overlay_monitor(both, at(-1, 1079), no_primary)->position.x, -1920);
  // Outside every monitor: the primary one, else the first.
  EXPECT_EQ(choose_overlay_monitor(both, at(0, 1440), primary)->position.x, 0);
  EXPECT_EQ(choose_overlay_monitor(both, at(9000, 9000), no_primary)->position.x, -1920);
  // No cursor: the same fallbacks.
  EXPECT_EQ(choose_overlay_monitor(both, make_error("no cursor"), primary)->position.x, 0);
  const Result<std::vector<shell::Monitor>> none = make_error("no list");
  EXPECT_EQ(choose_overlay_monitor(none, at(-5, 5), primary)->position.x, 0);
  EXPECT_FALSE(choose_overlay_monitor(none, at(-5, 5), no_primary));
  EXPECT_FALSE(choose_overlay_monitor(std::vector<shell::Monitor>{}, at(0, 0), no_primary));
}

}  // namespace
}  // namespace velquin
