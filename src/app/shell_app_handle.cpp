/*
 * Adapts the shell to the application handle. Window, event and monitor calls go straight to the
 * shell, closures for the main thread go through a poster taken at construction, and delayed tasks
 * run on the handle's own timer thread. Restart and exit both ask the shell to quit; a flag tells
 * them apart afterwards.
 */
#include "app/shell_app_handle.h"

#include <atomic>

#include "app/delayed_tasks.h"
#include "app/start_up_handle.h"

namespace velquin {

namespace {

class ShellAppHandle final : public StartUpHandle {
 public:
  ShellAppHandle(std::shared_ptr<AppState> state, shell::Shell& shell, Clock& clock)
      : state_(std::move(state)), shell_(shell), poster_(shell.main_poster()), timers_(clock) {}

  std::shared_ptr<AppState> state() const override { return state_; }

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    shell_.emit(event, payload);
  }

  std::optional<shell::Window> window(const std::string& label) const override {
    return shell_.window(label);
  }
  Result<shell::Window> create_window(const shell::WindowDescription& window_description) override {
    return shell_.create_window(window_description);
  }
  Result<std::vector<shell::Monitor>> monitors() const override { return shell_.monitors(); }
  Result<shell::Monitor> primary_monitor() const override { return shell_.primary_monitor(); }
  Result<shell::PhysicalPosition> cursor_position() const override {
    return shell_.cursor_position();
  }

  bool post_to_main(std::function<void()> closure) override {
    return poster_.post(std::move(closure));
  }

  void run_after(Clock::duration delay, std::function<void()> task) override {
    // The task runs on the timer thread, so main-thread work has to go on through post_to_main.
    timers_.run_after(delay, std::move(task));
  }

  Result<void> restart() override {
    // Set before the quit, so the request is already visible when the loop ends.
    restart_requested_.store(true);
    shell_.quit(0);
    return ok_result();
  }
  bool restart_requested() const override { return restart_requested_.load(); }

  Result<void> exit(int status) override {
    shell_.quit(status);
    return ok_result();
  }

 private:
  std::shared_ptr<AppState> state_;
  shell::Shell& shell_;
  shell::MainPoster poster_;
  // Declared after state_, shell_ and poster_ and so destroyed before them; its destructor joins
  // the timer thread unless it runs on that thread.
  DelayedTasks timers_;
  std::atomic<bool> restart_requested_{false};
};

}  // namespace

std::shared_ptr<AppHandle> make_shell_app_handle(std::shared_ptr<AppState> state,
                                                 shell::Shell& shell, Clock& clock) {
  return std::make_shared<ShellAppHandle>(std::move(state), shell, clock);
}

}  // namespace velquin
