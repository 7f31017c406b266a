#pragma once
// The ".part" file a download writes into before the model gets its name:
// opened to continue it or to start it again, written piece by piece, and
// flushed to the disk before it is moved into place. Also the size test the
// downloads make of the files beside it.
//
// Threading: one part file belongs to one download.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace velquin {

class PartFile {
 public:
  enum class Mode { append, truncate };

  // Created when missing (mode 0666 before the umask). Only a regular file
  // is opened: a link at `path` is never followed, since the server's bytes
  // would land wherever it points. The error is the system's message.
  static Result<PartFile> open(const std::filesystem::path& path, Mode mode);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // The whole piece, or the system's message.
  Result<void> write(std::string_view piece);
  // Flushes the bytes to the disk and closes the file; later writes fail.
  Result<void> close();

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The size of the regular file at `path`, links followed; none for anything
// else (missing, a dangling link, a directory).
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);

// How many bytes the part file at `path` holds for a resumption. Only a
// regular file with no other name is the download's own part: another name
// (a symbolic link, taken as the link itself, a device, a hard link to a
// file elsewhere) is removed, and the download starts from 0. A directory
// there is the user's and is left alone: the error, which names it, goes
// after the caller's text for a part file that cannot be made.
Result<std::uint64_t> part_file_offset(const std::filesystem::path& path);

}  // namespace velquin
