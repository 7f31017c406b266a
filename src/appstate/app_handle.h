#pragma once
// The running application as commands, menu handlers, timers and main-thread
// closures see it: the shared state, the shell's windows, monitors and
// events, the main loop and the timer runtime. Always owned by a shared_ptr,
// so a task that outlives its caller keeps its own copy
// (`shared_from_this`).
//
// The application's own windows and its quit belong to start-up (app/),
// which the modules do not include: they reach them through the handle. So
// does the capsule for the status refresh, as the status itself shows its
// notices in the capsule.
//
// Threading: `state`, `emit`, `post_to_main`, `run_after`, `restart` and
// `exit` may be called from any thread. Window, monitor and cursor lookups are meant for the main
// thread (the shell answers them elsewhere too, waiting for the main loop),
// and so are the application's windows; the quit and the status refresh run
// on the main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appstate/app_state.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/result.h"

namespace velquin {

class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  // Null only before start-up has registered it.
  virtual std::shared_ptr<AppState> state() const = 0;

  // To every window's listeners of `event`.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;

  virtual std::optional<shell::Window> window(const std::string& label) const = 0;
  // A new web-view window; fails when the label is taken or nothing can show
  // windows (handles without a shell).
  virtual Result<shell::Window> create_window(const shell::WindowDescription& window_description) {
    return make_error("window " + window_description.label + ": no shell to create it");
  }
  virtual Result<std::vector<shell::Monitor>> monitors() const = 0;
  virtual Result<shell::Monitor> primary_monitor() const = 0;
  virtual Result<shell::PhysicalPosition> cursor_position() const = 0;

  // False when the main loop is gone and the closure was dropped.
  virtual bool post_to_main(std::function<void()> closure) = 0;
  // Runs `task` on the runtime's timer thread once `delay` has passed.
  virtual void run_after(Clock::duration delay, std::function<void()> task) = 0;

  // Ends the main loop as an ordinary exit does; run_app then starts the
  // application again in this process's place. Fails for handles without a
  // shell.
  virtual Result<void> restart() { return make_error("no shell to restart"); }
  // Whether restart() was asked for.
  virtual bool restart_requested() const { return false; }

  // Ends the main loop; the process then ends with `status`. Fails for
  // handles without a shell.
  virtual Result<void> exit(int status) {
    (void)status;
    return make_error("no shell to exit");
  }

  // The main-window rule: the setup window while it is on screen or setup
  // is unfinished, the settings window otherwise.
  virtual void open_main_window() = 0;
  // The setup window, created when needed, brought to the front.
  virtual void show_onboarding_window() = 0;
  // The left click on the menu-bar icon.
  virtual void toggle_main_window() = 0;
  // Hands the clipboard over, then ends the process at once with `status`.
  [[noreturn]] virtual void quit(int status) = 0;
  // The dictation status computed again and shown (status/status.h).
  virtual void refresh_status() = 0;
};

}  // namespace velquin
