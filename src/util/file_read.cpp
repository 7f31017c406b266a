#include "util/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/system_message.h"

namespace velquin {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is
  // then judged on the descriptor itself, so nothing can be swapped in between.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return make_error(system_message(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return make_error(system_message(errno));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file");

  // Reading one byte past the limit tells a file at the limit from a longer
  // one, whatever size fstat claims.
  std::string content;
  char buffer[64 * 1024];
  while (content.size() <= max_bytes) {
    const std::size_t wanted = std::min(sizeof buffer, max_bytes + 1 - content.size());
    const ssize_t got = ::read(file.get(), buffer, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(system_message(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (content.size() > max_bytes) {
    return make_error("larger than " + std::to_string(max_bytes) + " bytes");
  }
  return content;
}

}  // namespace velquin
