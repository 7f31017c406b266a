#pragma once
// Child processes are started from an argument vector with posix_spawn, never
// through a shell, so no argument can change what runs.
//
// Threading: safe to call from any thread; each run_process call waits for
// its own child, start_process returns once the child runs.

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace velquin {

struct ProcessOutput {
  int exit_code = -1;          // -1 when the child ended by a signal
  std::string standard_output;
  std::string standard_error;
};

struct ProcessOptions {
  // When set, the child's standard input reads this text; otherwise /dev/null.
  std::optional<std::string> standard_input;
};

// `program` is a path, or a bare name looked up in PATH. Fails only when the
// child cannot be started; a non-zero exit is reported in the output.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Starts `program` (path or bare name, as above) on the caller's standard
// streams and does not wait for it; a thread of its own collects its exit.
// The error is the system's text when the child cannot be started.
Result<void> start_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace velquin
