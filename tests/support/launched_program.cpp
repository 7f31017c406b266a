/*
 * Starts a child process with both output streams on one pipe and follows it through the pipe's
 * read end. The constructor spawns the child; wait_for and wait_for_exit then pull bytes through
 * read_some, which appends them to log_, so text read during one wait can still be found by the
 * next. A pid_ of 0 means there is no child to signal or reap, and wait_for_exit and kill_outright
 * set it back to 0 once they have reaped.
 */
#include "launched_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "patience.h"

extern char** environ;

namespace velquin::testing {

namespace {

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A passed deadline gives 0, since poll takes a negative timeout as no limit at all.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LaunchedProgram::LaunchedProgram(std::vector<std::string> argv) {
  if (argv.empty()) return;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The dup2 copies lose that flag, so the
  // child writes through descriptors 1 and 2 alone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  output_ = fds[0];
}

LaunchedProgram::~LaunchedProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The app ends in order on TERM, from its main loop; one that does not
    // come to it must not hold the test for ever.
    if (!wait_for_exit() && pid_ > 0) kill_outright();
  }
  if (output_ >= 0) ::close(output_);
}

bool LaunchedProgram::wait_for(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + patience();
  // Searches the whole log again after each read, so a text split over two reads, "rea" then "dy",
  // is still found.
  while (log_.find(text) == std::string::npos) {
    if (read_some(deadline) <= 0) return false;
  }
  return true;
}

std::optional<int> LaunchedProgram::wait_for_exit() {
  const auto deadline = std::chrono::steady_clock::now() + patience();
  for (;;) {
    // Reading to the end before reaping also keeps the child from blocking on a full pipe.
    const ssize_t count = read_some(deadline);
    if (count < 0) return std::nullopt;
    if (count == 0) break;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void LaunchedProgram::kill_outright() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

ssize_t LaunchedProgram::read_some(std::chrono::steady_clock::time_point deadline) {
  if (output_ < 0) return -1;
  pollfd readable{output_, POLLIN, 0};
  // A hang-up makes poll return above 0 as well, and the read below then gives 0 for the end.
  if (::poll(&readable, 1, milliseconds_until(deadline)) <= 0) return -1;
  char buffer[4096];
  const ssize_t count = ::read(output_, buffer, sizeof buffer);
  if (count > 0) log_.append(buffer, static_cast<std::size_t>(count));
  return count < 0 ? -1 : count;
}

}  // namespace velquin::testing
