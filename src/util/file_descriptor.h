#pragma once
// An open file descriptor owned by one scope: closed when the scope ends, or
// earlier by close() where the caller must learn whether the close failed
// (a write's last error may only show there).
//
// Threading: like the descriptor itself; one owner at a time.

#include <unistd.h>

#include <cerrno>

namespace velquin {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes now: 0, or the errno value of the failed close.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace velquin
