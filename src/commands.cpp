#include "commands.h"

#include <string_view>

namespace velquin {

namespace {

void get_app_version(shell::CommandReply& reply) { reply.ok(VELQUIN_VERSION); }

}  // namespace

bool invoke_handler(AppState& /*state*/, shell::CommandRequest& request,
                    shell::CommandReply& reply) {
  const std::string_view name = request.name;
  if (name == "get_app_version") {
    get_app_version(reply);
    return true;
  }
  return false;
}

}  // namespace velquin
