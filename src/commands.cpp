/*
 * Answers two page calls, the version query and the hotkey observation switch, by comparing the
 * request's name with each in turn. Both run to the end inside the call, so the reply is settled
 * before true is returned. An unknown name returns false and leaves the reply untouched.
 */
#include "commands.h"

#include <string>
#include <string_view>

#include "hotkey/hotkey_listener.h"
#include "util/json_strict.h"

namespace velquin {

namespace {

// The argument error every command answers with, whatever went wrong.
Error invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return make_error("invalid args `" + std::string(key) + "` for command `" +
                    std::string(command) + "`: " + std::string(cause));
}

// A key the arguments lack is refused here, while a value that is present but no boolean is
// refused with the JSON reader's own text. Both come out in the same argument error.
Result<bool> required_bool_arg(const shell::CommandRequest& request, std::string_view key) {
  auto member = request.args.find(key);
  if (member == request.args.end()) {
    return invalid_args(key, request.name,
                        "command " + request.name + " missing required key " + std::string(key));
  }
  auto value = json::as_bool(*member);
  if (!value) return invalid_args(key, request.name, value.error());
  return *value;
}

void get_app_version(shell::CommandReply& reply) { reply.ok(VELQUIN_VERSION); }

void set_hotkey_observe_command(AppState& state, const shell::CommandRequest& request,
                                shell::CommandReply& reply) {
  auto on = required_bool_arg(request, "on");
  if (!on) return reply.error(on.error());
  set_hotkey_observe(state, *on);
  reply.ok(nullptr);
}

}  // namespace

bool invoke_handler(AppState& state, shell::CommandRequest& request, shell::CommandReply& reply) {
  const std::string_view name = request.name;
  if (name == "get_app_version") {
    get_app_version(reply);
  } else if (name == "set_hotkey_observe") {
    set_hotkey_observe_command(state, request, reply);
  } else {
    return false;
  }
  return true;
}

}  // namespace velquin
