#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace velquin {

namespace {

std::string system_message(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string suffix = ".tmp-";
  for (int i = 0; i < 12; ++i) suffix += "0123456789abcdef"[digit(entropy)];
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

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path temporary = temporary_sibling(path);
  // 0666 so the umask decides the final mode, as for any file the program makes.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(system_message(errno));

  if (!write_all(fd, content) || ::fsync(fd) != 0) {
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
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    return make_error(system_message(error_number));
  }
  return ok_result();
}

}  // namespace velquin
