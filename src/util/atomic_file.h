#pragma once
// Files the user depends on are replaced whole or not at all: the new content
// goes to a temporary file beside the target, is flushed to disk and renamed
// over it, so a crash or a full disk leaves the old file in place.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace velquin {

// A file replaced keeps its permission bits; a link at `path` is written
// through, its target replaced and the link kept. The error is the system's
// message for the step that failed.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files that writes to `path` (beside its link's
// target, when it is a link) left behind when the process was killed part
// way: regular files and links named as this writer names them, nothing else.
// Only for a moment when no write to `path` can be running. What cannot be
// removed stays; the next call tries again.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace velquin
