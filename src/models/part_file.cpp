/*
 * Owns the descriptor of a download's part file and answers the size questions asked before and
 * after a transfer. The usual order is part_file_offset to learn where to resume, open in the
 * matching mode, write for each piece, then close, which must succeed before the file is renamed.
 * Failures come back as the system's message.
 */
#include "models/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/system_message.h"

namespace velquin {

Result<PartFile> PartFile::open(const std::filesystem::path& path, Mode mode) {
  // O_NONBLOCK: a fifo put at the name must not hold the download forever.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                    (mode == Mode::append ? O_APPEND : O_TRUNC);
  // Owned from here on, so the early returns below close the descriptor.
  PartFile file(::open(path.c_str(), flags, 0666));
  if (file.fd_ < 0) return make_error(system_message(errno));
  struct stat info {};
  if (::fstat(file.fd_, &info) != 0) return make_error(system_message(errno));
  if (!S_ISREG(info.st_mode)) return make_error(system_message(EINVAL));
  return file;
}

// The source is left at -1, so only one object closes the descriptor.
PartFile::PartFile(PartFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Reached with an open descriptor when a transfer is abandoned; the bytes written stay in the file
// for a resumption.
PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> PartFile::write(std::string_view piece) {
  if (fd_ < 0) return make_error(system_message(EBADF));
  while (!piece.empty()) {
    const ssize_t wrote = ::write(fd_, piece.data(), piece.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return make_error(system_message(errno));
    }
    // A short write is normal: if 3 of 10 bytes were taken, the next round writes the other 7.
    piece.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok_result();
}

Result<void> PartFile::close() {
  if (fd_ < 0) return make_error(system_message(EBADF));
  // Given up before anything can fail, so neither the destructor nor a second close touches a
  // number the system may have reused.
  const int fd = std::exchange(fd_, -1);
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0) return make_error(system_message(synced));
  // On Linux the descriptor is released even when close is interrupted, and fsync has already
  // reported on the data, so EINTR is no failure.
  if (closed != 0 && closed != EINTR) return make_error(system_message(closed));
  return ok_result();
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// lstat judges the name itself, so a link is never measured by its target. A missing file gives 0,
// a fresh start.
Result<std::uint64_t> part_file_offset(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::uint64_t{0};
  if (S_ISDIR(info.st_mode)) {
    return make_error(path.string() + " é uma pasta; remova-a ou renomeie-a e tente novamente.");
  }
  // A link count of 1 means no other name shares these bytes, so appending changes nothing
  // elsewhere.
  if (S_ISREG(info.st_mode) && info.st_nlink == 1) return static_cast<std::uint64_t>(info.st_size);
  // Only this name goes: the file a hard link shares keeps its other names
  // and its bytes. A name that stays would be truncated or appended to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(system_message(errno));
  return std::uint64_t{0};
}

}  // namespace velquin
