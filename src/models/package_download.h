#pragma once
// A Parakeet-family package, file by file from the catalogue's package list,
// into its directory in the models directory. Each file goes through
// "<name>.part" beside it; files already there at their minimum size are
// kept, and a failed download leaves the finished files for the next one.
//
// Threading: blocks the calling task thread for the whole transfer.

#include <filesystem>
#include <string>

#include "models/download_reports.h"
#include "util/result.h"

namespace velquin {

// `filename` is one of the three package names. The package directory's
// path, or the error text; a package whose repository the build does not
// name is refused before any request, unless it is complete on disk.
Result<std::filesystem::path> download_package(const DownloadHooks& hooks,
                                               const std::string& filename);

}  // namespace velquin
