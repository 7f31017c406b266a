/*
 * Places one existing model file under a new name, at the lowest cost the file system allows.
 * Adoption resolves the source to its real path, then tries a hard link, a symbolic link and
 * finally a full copy. The copy has its own ladder: a clone, a copy inside the kernel, then plain
 * reads and writes. Errors travel as errno values up to copy_model_file, which removes the
 * unfinished target and turns the number into text.
 */
#include "models/model_adoption.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "util/file_descriptor.h"
#include "util/logging.h"
#include "util/system_message.h"

namespace velquin {

namespace {

namespace fs = std::filesystem;

// write may take only part of the data: with 65536 bytes given and 4096 taken, the loop goes on
// with the remaining 61440. On failure errno is still that of the write, and the caller reads it.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// 0 or an errno value.
int copy_with_read_write(int in, int out) {
  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(got))) return errno;
  }
}

// 0 or an errno value. The kernel copies without a round trip through us
// where it can; file systems that refuse fall back to plain reads and writes.
int copy_data(int in, int out) {
  // FICLONE shares the whole file's blocks in one step, so success means there is nothing left to
  // copy.
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  while (true) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so each round
    // of up to 1 GiB continues where the last ended.
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (copied == 0) return 0;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return errno;
  }
  // Only reached before anything was copied: copy_file_range refuses a pair
  // of files up front, not half way.
  return copy_with_read_write(in, out);
}

Error copy_error(int error_number) {
  return make_error("cópia falhou: " + system_message(error_number));
}

}  // namespace

// The exclusive create comes before any cleanup path, so the unlink below can only meet a target
// this call created.
Result<void> copy_model_file(const fs::path& source, const fs::path& target) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return copy_error(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return copy_error(errno);
  FileDescriptor out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return copy_error(errno);

  int error_number = copy_data(in.get(), out.get());
  // The mode given to open is cut by the umask; fchmod sets the source's exact bits.
  if (error_number == 0 && ::fchmod(out.get(), info.st_mode & 07777) != 0) error_number = errno;
  const int close_error = out.close();
  // A write error may surface only at close, so it counts as a failed copy, but an earlier error
  // is kept as the cause.
  if (error_number == 0) error_number = close_error;
  if (error_number != 0) {
    ::unlink(target.c_str());
    return copy_error(error_number);
  }
  return ok_result();
}

Result<void> adopt_model(const fs::path& source, const fs::path& target) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(source.c_str(), nullptr),
                                                         &std::free);
  if (!real) return make_error(system_message(errno));
  const char* file = real.get();

  // Fails across file systems, among other cases, and then the symbolic link is tried. A target
  // that already exists fails all three steps and comes back as the copy's error.
  if (::linkat(AT_FDCWD, file, AT_FDCWD, target.c_str(), 0) == 0) return ok_result();
  logging::get("velquin_lib::engine::discovery")
      ->debug("hardlink falhou ({}): {}", source.string(), system_message(errno));
  if (::symlink(file, target.c_str()) == 0) return ok_result();
  return copy_model_file(file, target);
}

}  // namespace velquin
