#pragma once
// The running application as commands, menu handlers, timers and main-thread
// closures see it: the shared state, the shell's windows, monitors and
// events, the main loop and the timer runtime. Always owned by a shared_ptr,
// so a task that outlives its caller keeps its own copy
// (`shared_from_this`).
//
// Threading: `state`, `emit`, `post_to_main`, `run_after`, `restart` and
// `exit` may be called from any thread. Window, monitor and cursor lookups are meant for the main
// thread (the shell answers them elsewhere too, waiting for the main loop).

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
};

// The handle over the real shell; timers on `clock`. The shell must outlive
// the handle's main-thread use; posts after it is gone are dropped.
std::shared_ptr<AppHandle> make_shell_app_handle(std::shared_ptr<AppState> state,
                                                 shell::Shell& shell,
                                                 Clock& clock = system_clock());

}  // namespace velquin
