#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/relaunch.h"
#include "util/logging.h"
#include "util/system_message.h"

namespace velquin::platform {

namespace {

// The arguments as the kernel kept them, the program name first.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type end = text.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(text.substr(start));
      break;
    }
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Libraries open descriptors of their own, not all of them marked; none may
// reach the new image, least of all one that shares the directory lock.
void close_descriptors_on_exec() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(fds);
}

}  // namespace

Error exec_self() {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) return make_error("the arguments of this process cannot be read");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  logging::flush();
  close_descriptors_on_exec();
  // The new image starts with the signals a fresh launch has.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv("/proc/self/exe", argv.data());
  return make_error(system_message(errno));
}

}  // namespace velquin::platform
