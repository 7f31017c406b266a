#include "commands/command_tasks.h"

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/logging.h"

namespace velquin::commands {

void run_command_task(shell::CommandReply reply, std::function<void(shell::CommandReply&)> body) {
  auto call = std::make_shared<shell::CommandReply>(std::move(reply));
  auto work = [call, body = std::move(body)]() mutable {
    try {
      body(*call);
    } catch (const std::exception& error) {
      logging::lib()
          ->error("command {} threw: {}", call->command_name(), error.what());
      call->error(error.what());
    }
    // What the body kept (the application handle among it) goes with the
    // body, before a call it left unanswered is settled.
    body = nullptr;
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& error) {
    call->error("unable to start the task of command " + call->command_name() + ": " +
                error.what());
  }
}

}  // namespace velquin::commands
