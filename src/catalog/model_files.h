#pragma once
// Whether a model on disk is usable: a Parakeet-family package must hold
// every file of its list, a Whisper file must pass the header check.
//
// Threading: pure functions over the file system; any thread.

#include <filesystem>

#include "util/result.h"

namespace velquin {

// True when every file of the package's list is a regular file (links
// followed) of at least its minimum size; false for a directory whose name is
// not a package name.
bool parakeet_package_complete(const std::filesystem::path& directory);

// A complete package, or for any other path a regular file (links followed).
bool model_present(const std::filesystem::path& path);

// Success, or the user-facing reason the model at `path` cannot be used. A
// Whisper file is read through its headers (ggml_header.h), not its weights.
Result<void> validate_model_file(const std::filesystem::path& path);

}  // namespace velquin
