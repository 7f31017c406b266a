#pragma once
// The application's start-up, from the logger to the shell's event loop.

#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "shell/shell.h"

namespace velquin {

struct LaunchOptions {
  // Lets WebKitWebDriver drive the windows (tests).
  bool automation = false;
};

LaunchOptions parse_launch_options(const std::vector<std::string>& args);

// Everything start-up prepares before the event loop runs.
struct App {
  std::shared_ptr<AppState> state;
  std::unique_ptr<shell::Shell> shell;
};

// Start-up up to a built shell, on the calling thread, which becomes the main
// thread. Ends the program when the application cannot be built.
App build_app(const LaunchOptions& options);

// build_app, then the event loop; returns the process's exit status when the
// loop ends.
int run_app(const LaunchOptions& options);

}  // namespace velquin
