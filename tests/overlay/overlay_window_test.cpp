// The capsule window on a real display: its attributes right after start-up,
// its placement under the pointer, and the scheduled hides.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/app_windows.h"
#include "app/shell_app_handle.h"
#include "appstate/app_description.h"
#include "appstate/app_handle.h"
#include "fake_app.h"
#include "overlay/overlay.h"
#include "overlay/overlay_placement.h"
#include "patience.h"
#include "shell/shell.h"
#include "status/status.h"
#include "status/tray_menu_items.h"
#include "work_area.h"

#include <fstream>
#include <iterator>

#include <gtk/gtk.h>

namespace velquin {
namespace {

using namespace std::chrono_literals;

// Turns the main loop until `done()`, with a deadline; a short tick wakes
// the loop so the condition is looked at even without events.
bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit = velquin::testing::patience()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick =
      g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

class CapsuleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::make_test_state(AppConfig{});
    auto shell = shell::Shell::create(app_description(), {}, nullptr, [](shell::Shell&) {});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    app_ = make_shell_app_handle(state_, *shell_, clock_);
  }

  void TearDown() override {
    app_.reset();
    shell_.reset();
  }

  shell::Window overlay() { return *shell_->window(kOverlayLabel); }
  bool visible() { return *overlay().is_visible(); }

  // Lets the timer thread reach its wait, then moves time on.
  void pass(std::chrono::milliseconds span) {
    clock_.await_waiters(1);
    clock_.advance(span);
  }

  testing::IsolatedHome home_;
  FakeClock clock_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppHandle> app_;
};

TEST_F(CapsuleWindow, RightAfterStartUpIsTheOnlyWindowHiddenAndUndecorated) {
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"overlay"});
  EXPECT_FALSE(visible());
  auto size = overlay().inner_size();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 520);
  EXPECT_EQ(size->height, 168);
  auto attributes = overlay().attributes();
  ASSERT_TRUE(attributes) << attributes.error();
  EXPECT_FALSE(attributes->decorated);
  EXPECT_FALSE(attributes->accepts_focus);
  EXPECT_TRUE(attributes->keep_above);
  EXPECT_TRUE(attributes->sticky);
  EXPECT_TRUE(attributes->skip_taskbar);
  EXPECT_FALSE(attributes->resizable);
  EXPECT_EQ(attributes->title, "Velquin Overlay");
}

TEST_F(CapsuleWindow, ShowsAtTheBottomCentreOfTheMonitorAndHidesAfterItsDelay) {
  show_overlay_state(*app_, "success", "Olá", true, "pasted");
  ASSERT_TRUE(visible());
  auto attributes = overlay().attributes();
  ASSERT_TRUE(attributes);
  EXPECT_FALSE(attributes->accepts_focus);
  EXPECT_TRUE(attributes->keep_above);

  std::optional<shell::Monitor> monitor = choose_overlay_monitor(
      shell_->monitors(), shell_->cursor_position(), shell_->primary_monitor());
  ASSERT_TRUE(monitor);
  auto size = overlay().outer_size();
  ASSERT_TRUE(size);
  const shell::PhysicalPosition expected = overlay_position(*monitor, *size);
  // Xvfb: one 1920 x 1080 monitor without panels.
  EXPECT_EQ(expected.x, (1920 - static_cast<int>(size->width)) / 2);
  EXPECT_EQ(expected.y, 1080 - static_cast<int>(size->height) - 16);
  EXPECT_TRUE(loop_until([&] {
    auto at = overlay().outer_position();
    return at && at->x == expected.x && at->y == expected.y;
  }));

  schedule_hide_overlay(*app_, kHideDeliveredMs);
  // The hide reaches the window through the main loop: once a closure posted
  // by a timer due just before it has run there, a hide that came early has
  // run too.
  bool before_deadline = false;
  app_->run_after(5199ms, [&] { app_->post_to_main([&] { before_deadline = true; }); });
  pass(5199ms);
  ASSERT_TRUE(loop_until([&] { return before_deadline; }));
  EXPECT_TRUE(visible());
  clock_.advance(1ms);
  ASSERT_TRUE(loop_until([&] { return !visible(); }));
  // The hide refreshes the status line.
  EXPECT_TRUE(loop_until([&] { return state_->status_code.load() != 0; }));
}

TEST_F(CapsuleWindow, AnEarlierCapsulesHideLeavesALaterCapsuleShown) {
  show_overlay_state(*app_, "success", "primeiro ditado", true, "pasted");
  schedule_hide_overlay(*app_, kHideDeliveredMs);
  // A new recording within the delay shows the capsule again.
  show_overlay_state(*app_, "recording", "Ouvindo sua voz...", true);

  pass(5200ms);
  ASSERT_TRUE(loop_until([&] { return state_->status_code.load() != 0; }));
  EXPECT_TRUE(visible());

  // The new capsule's own hide still hides it.
  schedule_hide_overlay(*app_, kHideErrorMs);
  pass(4200ms);
  EXPECT_TRUE(loop_until([&] { return !visible(); }));
}

// Where the capsule's page draws, on the screen, once it has told the shell.
std::optional<shell::PhysicalRect> drawn_on_screen(const shell::Window& overlay) {
  Result<shell::PhysicalRect> body = overlay.content_bounds();
  Result<shell::PhysicalPosition> at = overlay.outer_position();
  if (!body || !at) return std::nullopt;
  return shell::PhysicalRect{{at->x + body->position.x, at->y + body->position.y}, body->size};
}

// A window under the whole screen that counts the clicks it gets.
class WindowBeneath {
 public:
  WindowBeneath() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1920, 1080);
    gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
      static_cast<WindowBeneath*>(data)->presses.push_back({static_cast<int>(event->x_root), static_cast<int>(event->y_root)});
      return TRUE;
    }), this);
    gtk_widget_show(window_);
  }
  ~WindowBeneath() { gtk_widget_destroy(window_); }
  bool mapped() const { return gtk_widget_get_mapped(window_); }

  std::vector<shell::PhysicalPosition> presses;

 private:
  GtkWidget* window_ = nullptr;
};

void click_at(int x, int y) {
  const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(CapsuleWindow, ClicksOnItsTransparentMarginReachTheWindowBeneath) {
  WindowBeneath beneath;
  ASSERT_TRUE(loop_until([&] { return beneath.mapped(); }));
  show_overlay_state(*app_, "recording", "Ouvindo sua voz...", true);
  std::optional<shell::PhysicalRect> body;
  ASSERT_TRUE(loop_until([&] { return visible() && (body = drawn_on_screen(overlay())).has_value(); }));
  const shell::PhysicalPosition window = *overlay().outer_position();
  ASSERT_GT(body->position.y, window.y + 10) << "the page draws no margin above its body";

  // The body first: the server hands clicks on in order, so once the margin's
  // click has reached the window beneath, the body's would have too.
  click_at(body->position.x + static_cast<int>(body->size.width) / 2,
           body->position.y + static_cast<int>(body->size.height) / 2);
  const shell::PhysicalPosition margin{body->position.x + 20, window.y + 5};
  click_at(margin.x, margin.y);
  ASSERT_TRUE(loop_until([&] { return !beneath.presses.empty(); }));
  ASSERT_EQ(beneath.presses.size(), 1u);
  EXPECT_EQ(beneath.presses[0].x, margin.x);
  EXPECT_EQ(beneath.presses[0].y, margin.y);
}

bool overlaps(const shell::PhysicalRect& a, const shell::PhysicalRect& b) {
  return a.position.x < b.position.x + static_cast<int>(b.size.width) &&
         b.position.x < a.position.x + static_cast<int>(a.size.width) &&
         a.position.y < b.position.y + static_cast<int>(b.size.height) &&
         b.position.y < a.position.y + static_cast<int>(a.size.height);
}

// Panels leave 736 pixels of the screen's height: the setup window fills it.
class CapsuleOnAShortWorkArea : public CapsuleWindow {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::announce_work_area({0, 0, 1920, 736}), "");
    CapsuleWindow::SetUp();
  }
};

TEST_F(CapsuleOnAShortWorkArea, StaysOffTheSetupWindow) {
  ASSERT_TRUE(loop_until([&] { return overlay().content_bounds().ok(); }));
  show_onboarding_window(*app_);
  std::optional<shell::Window> setup = shell_->window(kOnboardingLabel);
  ASSERT_TRUE(setup);
  shell::PhysicalRect setup_rect;
  ASSERT_TRUE(loop_until([&] {
    Result<bool> shown = setup->is_visible();
    Result<shell::PhysicalSize> size = setup->outer_size();
    Result<shell::PhysicalPosition> at = setup->outer_position();
    if (!shown || !*shown || !size || !at) return false;
    setup_rect = {*at, *size};
    return size->height == 736;
  }));

  show_overlay_state(*app_, "recording", "Ouvindo sua voz...", true);
  std::optional<shell::PhysicalRect> body;
  ASSERT_TRUE(loop_until([&] {
    if (!visible()) return false;
    body = drawn_on_screen(overlay());
    return body && body->position.x >= 1920 / 2;  // moved off the centre
  })) << "the capsule stayed at the bottom centre";
  EXPECT_FALSE(overlaps(*body, setup_rect));
  EXPECT_LE(body->position.y + static_cast<int>(body->size.height), 736);
}

TEST_F(CapsuleWindow, StatusLineReachesTheGtkTrayIcon) {
  std::ifstream png(std::string(VELQUIN_SOURCE_DIR) + "/icons/32x32.png", std::ios::binary);
  platform::TrayIconDescription icon_description;
  icon_description.id = "main";
  icon_description.png.assign(std::istreambuf_iterator<char>(png), std::istreambuf_iterator<char>());
  icon_description.menu = {{"status", "Velquin: Verificando…", false}, platform::TrayMenuEntry::separator(),
               {"update", "Verificar atualizações...", true}};
  auto icon = platform::create_gtk_tray_icon(std::move(icon_description));
  ASSERT_TRUE(icon) << icon.error();
  platform::register_tray_icon(*icon);
  *tray_menu_items().lock() = TrayMenuItems{{*icon, "update"}, {*icon, "status"}};

  refresh_status(*app_);  // first launch: setup not finished
  const platform::TrayIconState shown = (*icon)->state();
  EXPECT_EQ(shown.menu[0].text, "Velquin: Configuração incompleta");
  EXPECT_EQ(shown.tooltip, "Termine a configuração inicial. O ditado fica desligado até lá.");
  EXPECT_EQ(state_->status_code.load(), 1);

  *tray_menu_items().lock() = std::nullopt;
  platform::unregister_tray_icon("main");
}

}  // namespace
}  // namespace velquin
