/*
 * Keeps a tray icon purely in memory: the setters write to `state_`, and `state()` hands back a
 * copy for a test to compare. One mutex guards that state and the tooltip history, since setters
 * may come from different threads. `click` and `choose` take their handler from `description_`,
 * which stays as it was built.
 */
#include "platform/tray.h"

namespace velquin::platform {

SimTrayIcon::SimTrayIcon(TrayIconDescription icon_description, bool tray_present)
    : description_(std::move(icon_description)) {
  // The setters change this copy; `description_.menu` keeps the first texts and flags.
  state_.menu = description_.menu;
  state_.has_picture = !description_.png.empty();
  state_.tray_present = tray_present;
}

void SimTrayIcon::set_tooltip(std::string text) {
  std::lock_guard<std::mutex> guard(mutex_);
  tooltips_.push_back(text);
  state_.tooltip = std::move(text);
}

void SimTrayIcon::set_title(std::string text) {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.title = std::move(text);
}

void SimTrayIcon::set_item_text(const std::string& item_id, std::string text) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& entry : state_.menu) {
    if (!entry.is_separator() && entry.id == item_id) entry.text = text;
  }
}

void SimTrayIcon::set_item_enabled(const std::string& item_id, bool enabled) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& entry : state_.menu) {
    if (!entry.is_separator() && entry.id == item_id) entry.enabled = enabled;
  }
}

TrayIconState SimTrayIcon::state() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

std::vector<std::string> SimTrayIcon::tooltips() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return tooltips_;
}

void SimTrayIcon::click() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (description_.menu_on_left_click) return;
    handler = description_.on_left_click;
  }
  // Called after the lock is released: the mutex is not recursive, so a handler that sets a
  // tooltip or reads `state()` would otherwise deadlock.
  if (handler) handler();
}

void SimTrayIcon::choose(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stays false for an unknown id, so that choice is dropped like one of a disabled item.
    bool enabled_item = false;
    for (const auto& entry : state_.menu) {
      if (!entry.is_separator() && entry.id == item_id) enabled_item = entry.enabled;
    }
    if (!enabled_item) return;
    handler = description_.on_menu_item;
  }
  if (handler) handler(item_id);
}

}  // namespace velquin::platform
