#pragma once
// The audio self-test: a diagnostic run from a terminal, without windows or
// settings, that warms the microphone up and makes a few short recordings
// through the audio worker's own Start and Stop, reporting how long each step
// took and how many samples came back. Its lines go to standard error and to
// the report file (see report_file.h).
//
// Threading: runs on the calling thread; the audio worker it starts runs on
// its own and has ended when this returns.

#include "selfbench/selfbench_options.h"

namespace velquin::selfbench {

// Returns the process's exit status, 0 when every recording was made. A
// recording that cannot start ends the program at once with
// "iniciar gravação no self-bench: " and the reason.
int run_audio_selfbench(const SelfBenchOptions& options);

}  // namespace velquin::selfbench
