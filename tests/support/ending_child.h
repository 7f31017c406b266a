#pragma once
// Runs a way of ending the application in a child process whose clipboard
// hand-over is reported back through a pipe, so a test can see both how the
// process ended and what it left to the desktop's clipboard manager.
// Forked by hand: GoogleTest's death tests match their output with the POSIX
// regex functions, which a linked library may replace.

#include <functional>
#include <string>

namespace velquin::testing {

struct EndedChild {
  // -1 when the child did not exit normally; 3 when `end` came back.
  int exit_code = -1;
  // The clipboard's text at each hand-over, in order, joined by '\n'.
  std::string handed_over;
};

// In the child: an in-memory clipboard holding `clipboard`, then `end`.
EndedChild run_ending_child(const std::string& clipboard, const std::function<void()>& end);

}  // namespace velquin::testing
