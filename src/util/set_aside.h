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
// "<name>.invalid-YYYYMMDDTHHMMSSZ" for `now`, with "-01" to "-99" after a
// copy set aside earlier in the same second, then removes all but the `keep`
// newest copies, newest by name. Returns the new path; the error is the
// system's message for the rename. Not for folders where another process sets
// files aside at the same time.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path,
                                        std::chrono::system_clock::time_point now,
                                        std::size_t keep);

}  // namespace velquin
