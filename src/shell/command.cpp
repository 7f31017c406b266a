#include "shell/command.h"

#include <utility>

namespace velquin::shell {

CommandReply::CommandReply(std::string command_name, Sink sink)
    : name_(std::move(command_name)), sink_(std::move(sink)) {}

CommandReply::CommandReply(CommandReply&& other) noexcept
    : name_(std::move(other.name_)), sink_(std::exchange(other.sink_, nullptr)) {}

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    // The handle being overwritten still owes its page an answer.
    if (sink_) settle({false, "Command " + name_ + " did not reply"});
    name_ = std::move(other.name_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

CommandReply::~CommandReply() {
  if (sink_) settle({false, "Command " + name_ + " did not reply"});
}

void CommandReply::ok(const nlohmann::ordered_json& value) {
  if (!sink_) return;
  settle({true, to_page_json(value)});
}

void CommandReply::error(std::string message) {
  if (!sink_) return;
  settle({false, std::move(message)});
}

void CommandReply::leave_unanswered() { sink_ = nullptr; }

void CommandReply::settle(ReplyOutcome outcome) {
  // Cleared before the call, so a sink that re-enters (or throws) can never
  // see the handle as still pending.
  Sink sink = std::exchange(sink_, nullptr);
  try {
    sink(std::move(outcome));
  } catch (...) {
    // The sink only posts to the main loop; nothing useful to do here, and a
    // destructor must not throw.
  }
}

std::string to_page_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velquin::shell
