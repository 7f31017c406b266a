#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <system_error>

#include "util/system_message.h"

namespace velquin {

namespace {

// A temporary file is the target's name, this marker and as many lower-case
// hex digits.
constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr size_t kTemporaryDigits = 12;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string suffix(kTemporaryMarker);
  for (size_t i = 0; i < kTemporaryDigits; ++i) suffix += kHexDigits[digit(entropy)];
  std::filesystem::path sibling = path;
  sibling += suffix;
  return sibling;
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// As the kernel's own limit on links followed in one path lookup.
constexpr int kMaxLinkHops = 40;

// The file that writes to `path` reach: the end of the chain of links standing
// at `path` (a relative link read from its own folder), else `path` itself. A
// missing file, or one that cannot be examined, is left for open to judge.
Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(current, error);
    if (error) return make_error(system_message(error.value()));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return make_error(system_message(ELOOP));
}

// The permission bits of the file about to be replaced, so a file the user
// made private stays private; nothing for a new file.
std::optional<mode_t> kept_permissions(const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

bool is_temporary_name_of(std::string_view name, std::string_view target) {
  if (name.size() != target.size() + kTemporaryMarker.size() + kTemporaryDigits) return false;
  if (name.substr(0, target.size()) != target) return false;
  name.remove_prefix(target.size());
  if (name.substr(0, kTemporaryMarker.size()) != kTemporaryMarker) return false;
  name.remove_prefix(kTemporaryMarker.size());
  return name.find_first_not_of(kHexDigits) == std::string_view::npos;
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  // A link (into a dotfiles folder, say) stays a link: its target is replaced,
  // from a temporary file in the target's own folder so the rename is atomic.
  const auto target = link_target(path);
  if (!target) return make_error(target.error());
  const std::filesystem::path temporary = temporary_sibling(*target);
  // 0666 so the umask decides the mode of a new file, as for any file the
  // program makes; a file replaced keeps its own, set before any content.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(system_message(errno));
  const std::optional<mode_t> mode = kept_permissions(*target);

  if ((mode && ::fchmod(fd, *mode) != 0) || !write_all(fd, content) || ::fsync(fd) != 0) {
    int error_number = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return make_error(system_message(error_number));
  }
  if (::close(fd) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    return make_error(system_message(error_number));
  }
  if (::rename(temporary.c_str(), target->c_str()) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    return make_error(system_message(error_number));
  }
  return ok_result();
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  // Writes through a link leave theirs beside the link's target.
  const auto written = link_target(path);
  if (!written) return;
  const std::string target = written->filename().string();
  std::error_code error;
  std::filesystem::directory_iterator entries(written->parent_path(), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& candidate = entries->path();
    if (!is_temporary_name_of(candidate.filename().string(), target)) continue;
    // lstat, so a link is judged and removed as itself; unlink never removes
    // a folder, nor a link's target.
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) ::unlink(candidate.c_str());
  }
}

}  // namespace velquin
