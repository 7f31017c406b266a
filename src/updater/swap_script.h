#pragma once
// The script that finishes an installation once this process has ended:
// run by /bin/sh with the process id, the staged bundle, the installed
// bundle, the backup name, the work folder and the executable's path inside
// the bundle. It waits (polling once a second) until the process is gone,
// moves the installed bundle to the backup name and the staged one to the
// installed name, and starts the new executable. The backup stays until the
// new executable has kept running for its first five seconds: one that
// cannot start (missing, not executable, a missing interpreter or library,
// the wrong architecture) or ends within them is removed and the old bundle
// put back under the installed name, so a broken release never leaves the
// user without an app that starts. Only then are the backup and the work
// folder removed. Every path is its own quoted argument.
//
// The five seconds are kept by a timer that signals the script, so the
// script's `wait` ends either when the new process ends or when its time is
// up; the timer's streams are not the app's, so nothing waiting on them is
// held by it.
//
// Threading: constants; any thread.

#include <string_view>

namespace velquin::updater {

inline constexpr std::string_view kSwapScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "pid=\"$1\"; staged=\"$2\"; target=\"$3\"; backup=\"$4\"; work=\"$5\"; program=\"$6\"\n"
    "while kill -0 \"$pid\" 2>/dev/null; do sleep 1; done\n"
    "if ! mv \"$target\" \"$backup\"; then exit 1; fi\n"
    "if ! mv \"$staged\" \"$target\"; then mv \"$backup\" \"$target\"; exit 1; fi\n"
    "settled=0; trap 'settled=1' USR1\n"
    "\"$target/$program\" & started=$!\n"
    "(sleep 5; kill -USR1 $$) </dev/null >/dev/null 2>&1 & timer=$!\n"
    "[ \"$settled\" = 1 ] || wait \"$started\" || :\n"
    "if [ \"$settled\" = 1 ]; then rm -rf \"$backup\" \"$work\"; "
    "else kill \"$timer\" 2>/dev/null || :; rm -rf \"$target\"; mv \"$backup\" \"$target\"; exit 1; fi\n";

}  // namespace velquin::updater
