#pragma once
// The command dispatcher: every page call arrives here on the main thread,
// matched by its exact name against the command table. Its arguments are
// decoded first (command_args.h); a "main" command's body then runs inside
// the call and answers before it returns, a "task" command's body runs on a
// thread of its own (command_tasks.h) and answers when it ends.
//
// Threading: main thread. Main bodies run one at a time, in the order the
// shell delivers the calls; task bodies run alongside them and each other.

#include <memory>

#include "appstate/app_handle.h"
#include "shell/command.h"

namespace velquin {

// False for a name that is not a command (the shell then answers "Command {}
// not found"); true once the call has been answered or handed to a task. A
// task keeps its own reference to `app`.
bool invoke_handler(const std::shared_ptr<AppHandle>& app, shell::CommandRequest& request,
                    shell::CommandReply& reply);

}  // namespace velquin
