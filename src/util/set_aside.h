#pragma once
// Keeps a file the program is about to replace because it cannot use it: the
// file is renamed, never copied, to "<name>.invalid-<UTC time>" in its folder,
// so the user can still find what it held, and only the newest few such
// copies are kept.

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "util/result.h"

namespace velquin {

// Renames whatever stands at `path` (a link as itself, never its target) to
// "<name>.invalid-YYYYMMDDTHHMMSSZ" for `now`, then removes all but the `keep`
// newest copies. A new name always sorts after the copies made before it, so
// the name order is the order of the moves whatever the clock says: after a
// copy of the same second, or when the clock stands behind the newest copy,
// the new one takes that copy's time with the next of "-01" to "-99". The copy
// just made is therefore never removed. Only names of that form count as
// copies. Returns the new path; the error is the system's message for the
// rename. Not for folders where another process sets files aside at the same
// time.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path,
                                        std::chrono::system_clock::time_point now,
                                        std::size_t keep);

}  // namespace velquin
