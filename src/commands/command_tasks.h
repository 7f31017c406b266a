#pragma once
// Where a task command's body runs: a thread of its own per call, never the
// blocking pool. A download can hold its thread for minutes and a scan for a
// whole disk walk; on the pool's four threads a few of those would hold back
// every transcription and paste queued behind them, and a pool of the
// commands' own would still let one download delay the next scan. The page
// starts these commands one user action at a time, so threads stay few.
//
// The threads are not joined: the process ends through quit or the relaunch,
// which end every thread at once, and a download cut short there keeps its
// partial file for a later resumption.
//
// Threading: `run_command_task` may be called from any thread and returns at
// once; the body and the answer run on the task's thread.

#include <functional>

#include "shell/command.h"

namespace velquin::commands {

// Runs `body` on a new thread, which hands it the call to answer; the body
// and its captures are released as soon as it returns. An exception escaping
// the body rejects the call with its text; a thread that cannot be started
// rejects it at once.
void run_command_task(shell::CommandReply reply, std::function<void(shell::CommandReply&)> body);

}  // namespace velquin::commands
