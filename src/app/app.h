#pragma once
// The application's start-up, from the logger to the shell's event loop.

#include <memory>
#include <string>
#include <vector>

#include "appstate/app_handle.h"
#include "appstate/app_state.h"
#include "platform/single_instance.h"
#include "selfbench/selfbench_options.h"
#include "shell/shell.h"
#include "status/readiness.h"

namespace velquin {

struct LaunchOptions {
  // Lets WebKitWebDriver drive the windows (tests).
  bool automation = false;
  // Runs the audio self-test instead of the application.
  bool audio_selfbench = false;
  selfbench::SelfBenchOptions selfbench;
};

LaunchOptions parse_launch_options(const std::vector<std::string>& args);

// Everything start-up prepares before the event loop runs.
struct App {
  std::shared_ptr<AppState> state;
  std::unique_ptr<shell::Shell> shell;
  std::shared_ptr<AppHandle> handle;
  // Whether the first-run setup must be shown; fixed for the run.
  bool setup_needed = false;
  // This process's hold on the data directory; null when it cannot be locked.
  std::shared_ptr<platform::RunningInstance> instance;
};

// Setup is needed until it was completed, and again while a required
// permission is denied or undecided and the user has not skipped it.
bool setup_needed(const AppConfig& config, const std::vector<PermissionStatus>& permissions);

// Start-up up to a built shell, on the calling thread, which becomes the main
// thread. Ends the program when the application cannot be built, and when
// another process already runs with the same data directory (after asking it
// for its main window).
App build_app(const LaunchOptions& options);

// build_app, then the event loop. When the loop ends the process ends with
// the loop's exit status, without tearing anything down, unless a restart
// was asked for: the application then starts again in this process's place.
[[noreturn]] void run_app(const LaunchOptions& options);

}  // namespace velquin
