#include "updater/install_places.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "util/system_message.h"

namespace velquin::updater {

namespace fs = std::filesystem;

std::optional<BundleSwap> bundle_swap(const fs::path& target, pid_t pid) {
  if (!target.has_parent_path() || target.parent_path() == target) return std::nullopt;
  const fs::path parent = target.parent_path();
  const std::string id = std::to_string(pid);
  return BundleSwap{target, parent / (".Velquin-update-" + id + ".app"),
                    parent / (".Velquin-backup-" + id + ".app")};
}

bool something_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

Result<void> create_private_folder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return make_error(system_message(errno));
  // The umask may have taken bits the installation needs.
  if (::chmod(path.c_str(), mode) != 0) return make_error(system_message(errno));
  return ok_result();
}

Result<fs::path> create_work_folder(pid_t pid) {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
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
