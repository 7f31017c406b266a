/*
 * Opening, toggling and reopening the main window rest on one decision: setup_window_wins picks
 * the setup or the settings window, open_app_window creates it hidden if it is missing, and then
 * it is shown and focused. The work goes through a WindowPort, by label; the forms without a port
 * build one over the shell for the length of the call. No window state is kept here: the setup
 * record and the windows are asked again on each call, so the choice can change from one call to
 * the next.
 */
#include "app/app_windows.h"

#include "appstate/app_description.h"
#include "util/logging.h"

namespace velquin {

namespace {

// A failed query counts as "no".
bool yes(const Result<bool>& answer) { return answer && *answer; }

// Settings record unreadable or no state: nothing is known.
std::optional<bool> onboarding_complete(AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  if (!state) return std::nullopt;
  auto config = state->config->lock();
  if (!config) return std::nullopt;
  return config->onboarding_complete;
}

// Steps 1, 2 and 4 of the rule: whether the setup window must come up.
bool setup_window_wins(AppHandle& app, WindowPort& windows) {
  // exists comes first, so visibility is asked only of a window that is there; a failed query then
  // counts as not visible.
  const bool setup_visible = windows.exists(kOnboardingLabel) && yes(windows.is_visible(kOnboardingLabel));
  if (setup_visible) return true;
  // Without the record only a visible setup window decides.
  const std::optional<bool> complete = onboarding_complete(app);
  // Unknown is not the same as unfinished: with an unreadable record and no visible setup window
  // this is false, and the settings window opens.
  return complete.has_value() && !*complete;
}

// Each result is dropped so that one failing step does not stop the next. Showing comes first
// because a hidden window cannot take the focus.
void bring_forward(WindowPort& windows, const std::string& label) {
  (void)windows.show(label);
  (void)windows.unminimize(label);
  (void)windows.set_focus(label);
}

}  // namespace

shell::WindowDescription settings_window_description() {
  shell::WindowDescription window_description;
  window_description.label = kSettingsLabel;
  window_description.page = "settings.html";
  window_description.title = "Velquin Settings";
  window_description.width = 740;
  window_description.height = 660;
  window_description.resizable = true;
  window_description.visible = false;
  return window_description;
}

shell::WindowDescription onboarding_window_description() {
  shell::WindowDescription window_description;
  window_description.label = kOnboardingLabel;
  window_description.page = "onboarding.html";
  window_description.title = "Velquin";
  window_description.width = 520;
  window_description.height = 760;
  window_description.resizable = false;
  window_description.minimizable = false;
  window_description.maximizable = false;
  window_description.visible = false;
  return window_description;
}

bool open_app_window(AppHandle& /*app*/, WindowPort& windows, bool settings) {
  const shell::WindowDescription window_description = settings ? settings_window_description() : onboarding_window_description();
  // An existing window is left as it is, hidden or visible; showing it is up to the caller.
  if (windows.exists(window_description.label)) return true;
  if (Result<void> created = windows.create(window_description); !created) {
    logging::lib()->error("window: falha ao criar {}: {}",
        window_description.label, created.error());
    // Another caller may have created it meanwhile.
    return windows.exists(window_description.label);
  }
  // Closing only hides, so the page keeps its state for the next opening.
  (void)windows.hide_on_close(window_description.label);
  return true;
}

std::optional<shell::Window> open_app_window(AppHandle& app, bool settings) {
  std::unique_ptr<WindowPort> windows = shell_window_port(app);
  if (!open_app_window(app, *windows, settings)) return std::nullopt;
  return app.window(settings ? kSettingsLabel : kOnboardingLabel);
}

// Used both by the main-window rule and directly, so it does not check whether setup is still
// needed.
void show_onboarding_window(AppHandle& app, WindowPort& windows) {
  if (!open_app_window(app, windows, false)) {
    logging::lib()->error("Não foi possível abrir a configuração inicial.");
    return;
  }
  // A screen shorter than the setup window gets the window at its height,
  // the page scrolling within, rather than its buttons off the screen.
  (void)windows.fit_to_work_area(kOnboardingLabel);
  (void)windows.center(kOnboardingLabel);
  // A failed show is only logged; restoring and focusing are still tried.
  if (Result<void> shown = windows.show(kOnboardingLabel); !shown) {
    logging::lib()->error("configuração inicial não apareceu: {}", shown.error());
  }
  (void)windows.unminimize(kOnboardingLabel);
  (void)windows.set_focus(kOnboardingLabel);
}

void open_main_window(AppHandle& app, WindowPort& windows) {
  if (setup_window_wins(app, windows)) {
    show_onboarding_window(app, windows);
    return;
  }
  if (!open_app_window(app, windows, true)) return;
  bring_forward(windows, kSettingsLabel);
}

// Hides only when both queries say yes. A settings window that is visible behind another one, just
// created, or whose query failed is brought forward instead.
void toggle_main_window(AppHandle& app, WindowPort& windows) {
  if (setup_window_wins(app, windows)) {
    show_onboarding_window(app, windows);
    return;
  }
  if (!open_app_window(app, windows, true)) return;
  if (yes(windows.is_visible(kSettingsLabel)) && yes(windows.is_focused(kSettingsLabel))) {
    (void)windows.hide(kSettingsLabel);
    return;
  }
  bring_forward(windows, kSettingsLabel);
}

void reopen_app(AppHandle& app, WindowPort& windows) {
  // The overlay counts as well: while the capsule is on screen, reopening brings up nothing.
  for (const char* label : {kSettingsLabel, kOnboardingLabel, kOverlayLabel}) {
    if (windows.exists(label) && yes(windows.is_visible(label))) return;
  }
  open_main_window(app, windows);
}

// The temporary port lives until the end of the full expression, so the reference stays valid
// throughout the call.
void show_onboarding_window(AppHandle& app) { show_onboarding_window(app, *shell_window_port(app)); }
void open_main_window(AppHandle& app) { open_main_window(app, *shell_window_port(app)); }
void toggle_main_window(AppHandle& app) { toggle_main_window(app, *shell_window_port(app)); }
void reopen_app(AppHandle& app) { reopen_app(app, *shell_window_port(app)); }

}  // namespace velquin
