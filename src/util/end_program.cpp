/*
 * Flushes the log sinks before printing, so earlier log lines come out before the message, and
 * ends without exit handlers.
 */
#include "util/end_program.h"

#include <cstdio>
#include <cstdlib>

#include "util/logging.h"

namespace velquin {

void end_program(int status, std::string_view message) {
  logging::flush();
  if (!message.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace velquin
