/*
 * Keeps windows in a map by label, so code written against WindowPort can be tested without a
 * display. Most operations go through one helper that logs the call, looks for the window, applies
 * any failure the test asked for and only then changes the flags. Creation follows its own path,
 * and the visibility and focus queries leave no entry in the log. Tests set up the public members
 * beforehand and read them afterwards; nothing here locks, so it must be used from one thread at a
 * time.
 */
#pragma once
// A window port that keeps each window's visible, focused and minimised
// flags and records every operation as "<op> <label>".

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/app_windows.h"

namespace velquin::testing {

class FakeWindows final : public WindowPort {
 public:
  struct Window {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool hides_on_close = false;
  };

  std::map<std::string, Window> windows;
  std::vector<std::string> calls;
  // Operations (by name, "<op>" or "<op> <label>") that fail.
  std::set<std::string> failing;
  // A failing create still leaves a window, as when another caller made it.
  bool create_fails_but_exists = false;

  bool exists(const std::string& label) override { return windows.count(label) > 0; }

  // The call and its description are kept even when creation fails, so a test can count attempts.
  // An existing label is not refused: only its visible flag is overwritten.
  Result<void> create(const shell::WindowDescription& window_description) override {
    record("create", window_description.label);
    descriptions.push_back(window_description);
    if (fails("create", window_description.label)) {
      // Indexing alone inserts the entry, with all flags false: the window exists but is hidden.
      if (create_fails_but_exists) windows[window_description.label];
      return make_error("boom");
    }
    windows[window_description.label].visible = window_description.visible;
    return ok_result();
  }
  Result<void> hide_on_close(const std::string& label) override {
    return op("hide_on_close", label, [](Window& w) { w.hides_on_close = true; });
  }
  Result<void> show(const std::string& label) override {
    return op("show", label, [](Window& w) { w.visible = true; });
  }
  Result<void> hide(const std::string& label) override {
    // A hidden window cannot keep the focus, so both flags drop together.
    return op("hide", label, [](Window& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  Result<void> fit_to_work_area(const std::string& label) override {
    return op("fit_to_work_area", label, [](Window&) {});
  }
  Result<void> center(const std::string& label) override { return op("center", label, [](Window&) {}); }
  Result<void> unminimize(const std::string& label) override {
    return op("unminimize", label, [](Window& w) { w.minimized = false; });
  }
  Result<void> set_focus(const std::string& label) override {
    return op("set_focus", label, [&](Window& w) {
      // Focus is exclusive: it is taken from all windows first, then given to this one, which need
      // not be visible.
      for (auto& [name, other] : windows) other.focused = false;
      w.focused = true;
    });
  }
  Result<bool> is_visible(const std::string& label) override {
    if (fails("is_visible", label) || !exists(label)) return make_error("no answer");
    return windows[label].visible;
  }
  Result<bool> is_focused(const std::string& label) override {
    if (fails("is_focused", label) || !exists(label)) return make_error("no answer");
    return windows[label].focused;
  }

  // The user's close button: true when the window was kept (hidden).
  bool close(const std::string& label) {
    // Indexing adds an unknown label with hides_on_close false, so it is erased again at once and
    // the result is false.
    if (!windows[label].hides_on_close) {
      windows.erase(label);
      return false;
    }
    windows[label].visible = false;
    return true;
  }

  std::vector<shell::WindowDescription> descriptions;

 private:
  bool fails(const std::string& name, const std::string& label) const {
    // With "show" in the set, showing fails for all labels; with "show overlay", only for that
    // one.
    return failing.count(name) > 0 || failing.count(name + " " + label) > 0;
  }
  void record(const std::string& name, const std::string& label) { calls.push_back(name + " " + label); }

  // Logged before any check, so refused calls appear in the list too. A missing window is reported
  // ahead of a requested failure, and `change` runs only on success.
  template <class F>
  Result<void> op(const std::string& name, const std::string& label, F change) {
    record(name, label);
    if (!exists(label)) return make_error("window " + label + " not found");
    if (fails(name, label)) return make_error(name + " failed");
    change(windows[label]);
    return ok_result();
  }
};

}  // namespace velquin::testing
