#pragma once
// The script that finishes an installation once this process has ended:
// run by /bin/sh with the process id, the staged bundle, the installed
// bundle, the backup name, the work folder and the executable's path inside
// the bundle. It waits (polling once a second) until the process is gone,
// moves the installed bundle to the backup name and the staged one to the
// installed name, and starts the new executable. The backup stays until the
// new executable has kept running for its first five seconds: one that
// cannot start (missing, not executable, a missing interpreter or library,
// the wrong architecture) or ends within them is moved aside and the old
// bundle put back under the installed name, so a broken release never
// leaves the user without an app that starts. Whichever way it ends, the
// work folder goes, and so does whichever bundle is not installed. Every
// path is its own quoted argument.
//
// Between the two moves there is no installed bundle; plain sh has no
// exchange of two names, so the moves are renames, one right after the
// other, and a putting back is two renames as well (never a removal first).
// TERM, HUP and INT (a logout ends the session's processes) wait for the
// rename under way and then leave an installed bundle: once the new one
// carries the installed name it stays (the backup goes), before that the
// old one is put back. A KILL between two renames still leaves none.
//
// The five seconds are kept by a timer that signals the script, so the
// script's `wait` ends either when the new process ends or when its time is
// up; the timer's streams are not the app's, so nothing waiting on them is
// held by it, and it drops the script's traps, so ending it ends only it.
//
// Threading: constants; any thread.

#include <string_view>

namespace velquin::updater {

inline constexpr std::string_view kSwapScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "pid=\"$1\"; staged=\"$2\"; target=\"$3\"; backup=\"$4\"; work=\"$5\"; program=\"$6\"\n"
    "phase=waiting; settled=0; timer=\n"
    "put_back() { if [ -e \"$backup\" ]; then if [ -e \"$target\" ]; then mv \"$target\" \"$staged\"; fi; "
    "mv \"$backup\" \"$target\"; fi; rm -rf \"$staged\" \"$work\"; }\n"
    "give_up() { put_back; exit 1; }\n"
    "on_signal() { trap '' TERM HUP INT; [ -z \"$timer\" ] || kill \"$timer\" 2>/dev/null || :; "
    "if [ \"$phase\" = trial ] || { [ \"$phase\" = swapping ] && [ -e \"$target\" ] && [ -e \"$backup\" ]; }; "
    "then rm -rf \"$backup\" \"$work\"; else put_back; fi; exit 1; }\n"
    "trap on_signal TERM HUP INT; trap 'settled=1' USR1\n"
    "while kill -0 \"$pid\" 2>/dev/null; do sleep 1; done\n"
    "phase=swapping\n"
    "mv \"$target\" \"$backup\" || give_up\n"
    "mv \"$staged\" \"$target\" || give_up\n"
    "phase=trial\n"
    "\"$target/$program\" & started=$!\n"
    "(trap - TERM HUP INT; sleep 5; kill -USR1 $$) </dev/null >/dev/null 2>&1 & timer=$!\n"
    "[ \"$settled\" = 1 ] || wait \"$started\" || :\n"
    "if [ \"$settled\" = 1 ]; then rm -rf \"$backup\" \"$work\"; exit 0; fi\n"
    "phase=putting-back; kill \"$timer\" 2>/dev/null || :\n"
    "give_up\n";

}  // namespace velquin::updater
