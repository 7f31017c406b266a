/*
 * Names and makes the places an update works in, and sweeps away those left by earlier runs. The
 * process id ties the parts together: create_work_folder writes it into the folder's name, and
 * remove_stale_work_folders reads it back through work_folder_owner to learn whether that process
 * still exists. Since the swap script outlives the process, the sweep also looks for the script's
 * path among running command lines before it deletes. The name built in create_work_folder and the
 * one parsed here must therefore change together.
 */
#include "updater/install_places.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "util/system_message.h"

namespace velquin::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkFolderPrefix = "velquin-update-";

// The process id in "velquin-update-{pid}-{nanoseconds}", or none for any
// other name.
std::optional<pid_t> work_folder_owner(std::string_view name) {
  if (!name.starts_with(kWorkFolderPrefix)) return std::nullopt;
  name.remove_prefix(kWorkFolderPrefix.size());
  // The first dash ends the process id: "velquin-update-4321-1700" leaves "4321-1700", read as
  // 4321 and 1700. A further dash lands in the time part, which then fails the digits test.
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dash);
  const std::string_view time = name.substr(dash + 1);
  const auto all_digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // No process id has more digits; fewer keeps the reading below in range.
  if (pid.size() > 10 || !all_digits(pid) || !all_digits(time)) return std::nullopt;
  const long long value = std::stoll(std::string(pid));
  // Ten digits can still exceed pid_t, as 9999999999 does where it has 32 bits. Zero is refused
  // because kill() would take it as the caller's own process group.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists under another
// user, so its folder counts as in use.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Every argument, as a path, of every process whose command line can be
// read: a running swap script has its own path among them.
std::set<fs::path> running_arguments() {
  std::set<fs::path> arguments;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    std::ifstream command_line(entry->path() / "cmdline", std::ios::binary);
    // The kernel separates the arguments in cmdline with NUL bytes, hence the delimiter. A file
    // that cannot be opened yields no arguments.
    for (std::string argument; std::getline(command_line, argument, '\0');) {
      arguments.insert(fs::path(argument).lexically_normal());
    }
  }
  return arguments;
}

}  // namespace

std::optional<BundleSwap> bundle_swap(const fs::path& target, pid_t pid) {
  // A bare name such as "X.app" has an empty parent, and "/" is its own parent; neither gives a
  // folder to put the other two bundles in.
  if (!target.has_parent_path() || target.parent_path() == target) return std::nullopt;
  const fs::path parent = target.parent_path();
  const std::string id = std::to_string(pid);
  // Both names lie in the target's own folder, so moving a bundle between them is a rename rather
  // than a copy.
  return BundleSwap{target, parent / (".Velquin-update-" + id + ".app"),
                    parent / (".Velquin-backup-" + id + ".app")};
}

bool something_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

Result<void> create_private_folder(const fs::path& path, mode_t mode) {
  // mkdir both tests and creates in one step, so no other process can slip in between. chmod runs
  // only after it succeeds, so a folder that was already there never has its mode changed.
  if (::mkdir(path.c_str(), mode) != 0) return make_error(system_message(errno));
  // The umask may have taken bits the installation needs.
  if (::chmod(path.c_str(), mode) != 0) return make_error(system_message(errno));
  return ok_result();
}

void remove_stale_work_folders() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return;
  for (fs::directory_iterator entry(temporary, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::optional<pid_t> owner = work_folder_owner(entry->path().filename().native());
    if (!owner || process_exists(*owner)) continue;
    struct stat status {};
    // lstat judges a link as the link itself, so one with a matching name is skipped, not
    // followed.
    if (::lstat(entry->path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    // Looked at only once its process is known gone: a script it started
    // before it ended is running by then.
    if (running_arguments().contains((entry->path() / "install.sh").lexically_normal())) continue;
    std::error_code ignored;
    // A folder that cannot be fully removed does not end the sweep; a later call can try it again.
    fs::remove_all(entry->path(), ignored);
  }
}

Result<fs::path> create_work_folder(pid_t pid) {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  // A negative time would put a second dash in the name, which work_folder_owner refuses, so the
  // folder could never be swept.
  if (since_1970.count() < 0) return make_error("o relógio do sistema marca uma data anterior a 1970");
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return make_error(system_message(error.value()));
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
  const fs::path folder =
      temporary / ("velquin-update-" + std::to_string(pid) + "-" + std::to_string(nanoseconds));
  auto created = create_private_folder(folder, 0700);
  if (!created) return make_error(created.error());
  return folder;
}

}  // namespace velquin::updater
