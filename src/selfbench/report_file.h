#pragma once
// The self-test's report file, "velquin-audio-selfbench.txt" in the temporary
// directory. That directory is often the world-writable /tmp, where another
// local user can plant a link or a file of their own under this fixed name
// before the test runs; the report is never written through either.
//
// Threading: a ReportFile belongs to the thread that opened it.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace velquin::selfbench {

// `tmpdir` is the TMPDIR variable's value, null when it is unset; unset or
// empty, the report goes to /tmp.
std::filesystem::path report_path(const char* tmpdir);

class ReportFile {
 public:
  // Creates the file or empties it (mode 0666 before the umask). Refuses,
  // with the reason, a symbolic link, anything but a regular file, and a file
  // owned by another user; none of them is changed.
  static Result<ReportFile> open(const std::filesystem::path& path);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&& other) noexcept;
  ~ReportFile();

  // Appends the line and a line feed; a failed write is ignored.
  void write_line(std::string_view line);

 private:
  explicit ReportFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velquin::selfbench
