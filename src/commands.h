#pragma once
// The command dispatcher: every page call arrives here on the main thread,
// matched by its exact name.

#include "app_state.h"
#include "shell/command.h"

namespace velquin {

// False for a name that is not a command (the shell then answers "Command {}
// not found"); true once the call has been answered or handed to a task.
bool invoke_handler(AppState& state, shell::CommandRequest& request, shell::CommandReply& reply);

}  // namespace velquin
