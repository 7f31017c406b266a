/*
 * Writes the report without touching what another user may have put at its name. The path is
 * opened first and the checks then run on the descriptor, so the file examined is the very file
 * later written; it is emptied only once its type and owner have passed. After that, lines go to
 * the descriptor unbuffered, and moves hand the descriptor on so that one object at a time owns
 * it.
 */
#include "selfbench/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace velquin::selfbench {

namespace {

constexpr const char* kReportName = "velquin-audio-selfbench.txt";

Error refused(const std::filesystem::path& path, const std::string& reason) {
  return make_error("relatório não gravado em " + path.string() + ": " + reason);
}

Error open_failure(const std::filesystem::path& path, int error) {
  switch (error) {
    case ELOOP:
      return refused(path, "é um link simbólico");
    case ENOENT:
      return refused(path, "a pasta " + path.parent_path().string() + " não existe");
    case ENXIO:
      // A FIFO or socket without a reader, refused by O_NONBLOCK.
      return refused(path, "não é um arquivo comum");
    default:
      return refused(path, std::strerror(error));
  }
}

// A write may accept only part of the bytes, so the loop goes on with the rest. An interrupted
// call is repeated; another error, or a result of zero, drops what is left rather than spin.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::filesystem::path report_path(const char* tmpdir) {
  const std::filesystem::path dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  return dir / kReportName;
}

Result<ReportFile> ReportFile::open(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted at the name is not followed. O_NONBLOCK: a
  // planted FIFO cannot hold the test up. No O_TRUNC: nothing is emptied
  // before it is known to be our own regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return open_failure(path, errno);
  // Takes ownership before the checks, so each refusal below also closes the descriptor.
  ReportFile file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return refused(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return refused(path, "não é um arquivo comum");
  if (status.st_uid != ::geteuid()) {
    return refused(path, "pertence a outro usuário (uid " + std::to_string(status.st_uid) + ")");
  }
  // The descriptor is new and its offset still 0, so the first line lands at the start.
  if (::ftruncate(fd, 0) != 0) return refused(path, std::strerror(errno));
  return file;
}

// The source is left at -1, which the destructor skips; the descriptor is closed once.
ReportFile::ReportFile(ReportFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReportFile& ReportFile::operator=(ReportFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportFile::write_line(std::string_view line) {
  write_all(fd_, std::string(line) + "\n");
}

}  // namespace velquin::selfbench
