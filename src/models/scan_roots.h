#pragma once
// The folders the local model scan searches: the caller's extra folders, the
// usual places in the home folder, other data directories' models folders
// and the model-hub caches named by HF_HOME, HF_HUB_CACHE and XDG_CACHE_HOME.
//
// Threading: reads the environment and the disk; call from any thread.

#include <filesystem>
#include <vector>

namespace velquin {

// The candidates that exist as directories (links followed) and are not
// `models_dir` itself, sorted by path (component by component, bytes within a
// component) with duplicates removed; a trailing separator or a "." component
// makes no other path. Extra folders are taken as given.
std::vector<std::filesystem::path> scan_roots(
    const std::vector<std::filesystem::path>& extra_folders,
    const std::filesystem::path& models_dir);

}  // namespace velquin
