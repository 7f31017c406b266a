#pragma once
// A program started in the background with its standard output and error
// read as they come; ended when the object goes: SIGTERM, then SIGKILL when
// it has not ended within the patience.
//
// Threading: one thread uses an object.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velquin::testing {

class LaunchedProgram {
 public:
  // argv[0] is the program's path.
  explicit LaunchedProgram(std::vector<std::string> argv);
  ~LaunchedProgram();
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  // 0 when the program could not be started.
  pid_t pid() const { return pid_; }

  // Reads the output until `text` is in it; false when the output ends or
  // the patience runs out first.
  bool wait_for(const std::string& text);
  // The exit status once the program has ended by itself (-1 for a signal);
  // nothing when it runs on past the patience.
  std::optional<int> wait_for_exit();
  void kill_outright();

  const std::string& log() const { return log_; }

 private:
  // Bytes read, 0 at the end of the output, -1 past the deadline.
  ssize_t read_some(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = 0;
  int output_ = -1;
  std::string log_;
};

}  // namespace velquin::testing
