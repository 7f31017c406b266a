/*
 * Carries out window operations by label on the application's shell. Operations on an existing
 * window look it up anew through the handle, so the port keeps no window between calls. A missing
 * window gives an error, except in exists, which answers false.
 */
#include "appstate/window_port.h"

#include <optional>

namespace velquin {

namespace {

class ShellWindowPort final : public WindowPort {
 public:
  explicit ShellWindowPort(AppHandle& app) : app_(app) {}

  bool exists(const std::string& label) override { return app_.window(label).has_value(); }

  Result<void> create(const shell::WindowDescription& window_description) override {
    // The new window is dropped here; later calls reach it by its label.
    Result<shell::Window> created = app_.create_window(window_description);
    if (!created) return make_error(created.error());
    return ok_result();
  }

  Result<void> hide_on_close(const std::string& label) override {
    return with(label, [](const shell::Window& w) {
      // The handler uses the window passed to it and captures nothing, since w ends with this
      // call.
      return w.on_close_requested([](shell::Window& closing) {
        (void)closing.hide();
        // True keeps the window from closing, even when the hide above failed.
        return true;
      });
    });
  }

  Result<void> show(const std::string& label) override {
    return with(label, [](const shell::Window& w) { return w.show(); });
  }
  Result<void> hide(const std::string& label) override {
    return with(label, [](const shell::Window& w) { return w.hide(); });
  }
  Result<void> fit_to_work_area(const std::string& label) override {
    return with(label, [](const shell::Window& w) { return w.fit_to_work_area(); });
  }
  Result<void> center(const std::string& label) override {
    return with(label, [](const shell::Window& w) { return w.center(); });
  }
  Result<void> unminimize(const std::string& label) override {
    return with(label, [](const shell::Window& w) { return w.unminimize(); });
  }
  Result<void> set_focus(const std::string& label) override {
    return with(label, [](const shell::Window& w) { return w.set_focus(); });
  }
  // Does its own lookup, as with() can only return Result<void>.
  Result<bool> is_visible(const std::string& label) override {
    std::optional<shell::Window> w = app_.window(label);
    if (!w) return make_error("window " + label + " not found");
    return w->is_visible();
  }
  Result<bool> is_focused(const std::string& label) override {
    std::optional<shell::Window> w = app_.window(label);
    if (!w) return make_error("window " + label + " not found");
    return w->is_focused();
  }

 private:
  // Runs operation only if the window exists and passes its result on unchanged; an unknown label
  // "x" gives "window x not found".
  template <class F>
  Result<void> with(const std::string& label, F&& operation) {
    std::optional<shell::Window> w = app_.window(label);
    if (!w) return make_error("window " + label + " not found");
    return operation(*w);
  }

  // Not owned: the handle must outlive the port.
  AppHandle& app_;
};

}  // namespace

std::unique_ptr<WindowPort> shell_window_port(AppHandle& app) {
  return std::make_unique<ShellWindowPort>(app);
}

}  // namespace velquin
