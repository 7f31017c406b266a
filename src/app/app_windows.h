#pragma once
// The two on-demand windows, settings and first-run setup, and the rule that
// decides which of them is the main window: the setup window while it is on
// screen or setup is unfinished, the settings window otherwise.
//
// Both windows are created hidden on first use and never destroyed: a close
// request hides the window, so reopening shows the same page state.
//
// Threading: the AppHandle forms run on the main thread, or on a runtime
// thread (the shell then carries the window operations to the main loop and
// waits for the queries). The WindowPort forms run wherever their port
// allows; tests drive them with a recording port.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "shell/shell.h"
#include "util/result.h"

namespace velquin {

shell::WindowDescription settings_window_description();
shell::WindowDescription onboarding_window_description();

// The window operations the rule needs, by label.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual Result<void> create(const shell::WindowDescription& window_description) = 0;
  // From then on a close request hides the window instead of closing it.
  virtual Result<void> hide_on_close(const std::string& label) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> fit_to_work_area(const std::string& label) = 0;
  virtual Result<void> center(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_focused(const std::string& label) = 0;
};

// The port over the application's shell.
std::unique_ptr<WindowPort> shell_window_port(AppHandle& app);

// The settings (flag set) or setup window, created hidden with its close
// handler when it does not exist yet; false when it cannot be had.
bool open_app_window(AppHandle& app, WindowPort& windows, bool settings);
// The same, returning the shell's window.
std::optional<shell::Window> open_app_window(AppHandle& app, bool settings);

void open_main_window(AppHandle& app, WindowPort& windows);
void open_main_window(AppHandle& app);

void show_onboarding_window(AppHandle& app, WindowPort& windows);
void show_onboarding_window(AppHandle& app);

// The left click on the menu-bar icon: the main-window rule, except that a
// settings window already visible and focused is hidden.
void toggle_main_window(AppHandle& app, WindowPort& windows);
void toggle_main_window(AppHandle& app);

// The application opened again while it runs (here: launched again with the
// same data directory): the main window comes up unless a window of the
// application is already on screen.
void reopen_app(AppHandle& app, WindowPort& windows);
void reopen_app(AppHandle& app);

}  // namespace velquin
