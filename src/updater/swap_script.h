#pragma once
// The script that finishes an installation once this process has ended:
// run by /bin/sh with the process id, the staged bundle, the installed
// bundle, the backup name, the work folder and the executable's path inside
// the bundle. It waits (polling once a second) until the process is gone,
// moves the installed bundle to the backup name and the staged one to the
// installed name, and starts the new executable; then it removes the backup
// and the work folder. Whatever fails on the way (a new executable that is
// missing or may not run among it) puts the old bundle back under the
// installed name. Every path is its own quoted argument.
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
    "if [ -f \"$target/$program\" ] && [ -x \"$target/$program\" ]; then "
    "\"$target/$program\" & rm -rf \"$backup\" \"$work\"; "
    "else rm -rf \"$target\"; mv \"$backup\" \"$target\"; exit 1; fi\n";

}  // namespace velquin::updater
