#pragma once
// The window operations by label that the main-window rule and the setup
// flow need, over the application's shell or, in tests, a recording port.
//
// Threading: the shell's port may be used wherever its handle's window
// lookups may (appstate/app_handle.h).

#include <memory>
#include <string>

#include "appstate/app_handle.h"
#include "shell/shell.h"
#include "util/result.h"

namespace velquin {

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

}  // namespace velquin
