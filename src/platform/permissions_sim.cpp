/*
 * Answers permission questions from flags in memory, guarded by one mutex. The constructor takes
 * the starting states and the prepared prompt answers from a text; a request or prompt later
 * applies its answer to a refused state, and counters and a list keep what was asked for.
 */
#include "platform/permissions.h"

#include <string>

#include "velquin_sim_permissions.h"

namespace velquin::platform {

SimPermissions::SimPermissions(std::string_view states) {
  // The member defaults stand: access, tap and trust are all granted.
  if (states.empty()) return;
  // The lookup takes a C string, and a string_view need not end in a null character.
  const std::string text(states);
  velquin_sim_permission input{}, accessibility{};
  unreadable_ = velquin_sim_permission_lookup(text.c_str(), "input_monitoring", &input);
  velquin_sim_permission_lookup(text.c_str(), "accessibility", &accessibility);
  // One state sets both flags; the setters can part them afterwards.
  listen_access_ = listen_tap_ = input.state == VELQUIN_SIM_GRANTED;
  listen_answer_ = input.prompt_answer == VELQUIN_SIM_GRANTED;
  trusted_ = accessibility.state == VELQUIN_SIM_GRANTED;
  trusted_answer_ = accessibility.prompt_answer == VELQUIN_SIM_GRANTED;
}

bool SimPermissions::listen_event_access() {
  std::lock_guard<std::mutex> guard(mutex_);
  return listen_access_;
}

void SimPermissions::request_listen_event_access() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++listen_requests_;
  // Only refused access is changed, and a granting answer brings the tap back with it. With access
  // allowed and the tap off, a request is counted but the tap stays off.
  if (!listen_access_ && listen_answer_) listen_access_ = listen_tap_ = true;
}

bool SimPermissions::can_create_listen_tap() {
  std::lock_guard<std::mutex> guard(mutex_);
  return listen_tap_;
}

bool SimPermissions::accessibility_trusted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return trusted_;
}

bool SimPermissions::accessibility_trusted_with_prompt() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (trusted_) return true;
  // The prompt only sends the user to the settings; the answer shows later.
  ++accessibility_prompts_;
  // Takes effect from the next call: with a granting answer the first call returns false, the
  // second true, and the prompt count stays at 1.
  if (trusted_answer_) trusted_ = true;
  return false;
}

Result<void> SimPermissions::open_privacy_pane(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A pane that failed to open is not listed in opened_panes().
  if (!open_error_.empty()) return make_error(open_error_);
  opened_.push_back(address);
  return ok_result();
}

void SimPermissions::set_listen_event_access(bool allowed) {
  std::lock_guard<std::mutex> guard(mutex_);
  listen_access_ = allowed;
}

void SimPermissions::set_listen_tap_available(bool available) {
  std::lock_guard<std::mutex> guard(mutex_);
  listen_tap_ = available;
}

void SimPermissions::set_accessibility_trusted(bool trusted) {
  std::lock_guard<std::mutex> guard(mutex_);
  trusted_ = trusted;
}

void SimPermissions::fail_opening_panes(std::string error) {
  std::lock_guard<std::mutex> guard(mutex_);
  open_error_ = std::move(error);
}

std::vector<std::string> SimPermissions::opened_panes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return opened_;
}

int SimPermissions::listen_requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return listen_requests_;
}

int SimPermissions::accessibility_prompts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return accessibility_prompts_;
}

}  // namespace velquin::platform
