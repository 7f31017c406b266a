#pragma once
// Where an installation works: the staged and backup bundles beside the
// installed one, and the private work folder for the download.
//
// Threading: pure functions and file-system calls; any thread.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace velquin::updater {

struct BundleSwap {
  std::filesystem::path target;  // the installed bundle
  std::filesystem::path staged;  // ".Velquin-update-{pid}.app" beside it
  std::filesystem::path backup;  // ".Velquin-backup-{pid}.app" beside it
};

// None when the target has no parent folder.
std::optional<BundleSwap> bundle_swap(const std::filesystem::path& target, pid_t pid);

// Whether anything is at `path`, a link (even a dangling one) counting as
// itself; a query that fails counts as nothing there.
bool something_at(const std::filesystem::path& path);

// "velquin-update-{pid}-{nanoseconds since 1970}" in the temporary folder
// (TMPDIR, else /tmp), made with mode 0700. Fails, with the system's text,
// when anything at all is already there.
Result<std::filesystem::path> create_work_folder(pid_t pid);

// Removes the work folders in the temporary folder that no installation
// uses any more: this user's folders of that name whose process has ended
// and whose swap script is not running (the script goes on using its folder
// after the process). Anything else of such a name is left alone.
void remove_stale_work_folders();

// `path` made as a new folder with `mode`, exactly: it fails when anything,
// a link included, is already there.
Result<void> create_private_folder(const std::filesystem::path& path, mode_t mode);

}  // namespace velquin::updater
