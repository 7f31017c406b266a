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
// waits for the queries). The WindowPort forms (appstate/window_port.h) run
// wherever their port allows; tests drive them with a recording port.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appstate/app_handle.h"
#include "appstate/window_port.h"
#include "shell/shell.h"
#include "util/result.h"

namespace velquin {

shell::WindowDescription settings_window_description();
shell::WindowDescription onboarding_window_description();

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
