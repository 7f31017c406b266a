#pragma once
// Reads a file the program keeps, refusing anything that is not one: a FIFO
// (whose reader would wait for a writer forever), a device such as /dev/zero
// (which never ends), a folder, or a file too large to be ours. Links are
// followed.

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace velquin {

// The whole content of the regular file at `path`, at most `max_bytes` long.
// The error is the system's message, "not a regular file" or "larger than N
// bytes".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace velquin
