#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "util/system_message.h"

extern char** environ;

namespace velquin {

namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool valid() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

std::string spawn_failure(const std::string& program, int error_number) {
  return "não foi possível executar " + program + ": " + std::strerror(error_number);
}

// Feeds the child's input and drains both outputs together, so a child that
// fills one pipe while we wait on the other cannot block us.
void exchange(Pipe& input, Pipe& output, Pipe& error, std::string_view to_send,
              ProcessOutput& result) {
  if (to_send.empty()) {
    input.close_write();
  } else {
    // A blocking write of more than the pipe holds would wait for the child
    // while the child waits for us to read its output.
    ::fcntl(input.write_end(), F_SETFL, O_NONBLOCK);
  }
  char buffer[8192];
  while (input.write_end() >= 0 || output.read_end() >= 0 || error.read_end() >= 0) {
    std::array<pollfd, 3> polled{{{input.write_end(), POLLOUT, 0},
                                  {output.read_end(), POLLIN, 0},
                                  {error.read_end(), POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t written = ::write(input.write_end(), to_send.data(), to_send.size());
      if (written < 0 && errno != EINTR && errno != EAGAIN) {
        input.close_write();
      } else if (written > 0) {
        to_send.remove_prefix(static_cast<size_t>(written));
        if (to_send.empty()) input.close_write();
      }
    }
    auto drain = [&](pollfd& entry, Pipe& pipe, std::string& sink) {
      if (!(entry.revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t count = ::read(pipe.read_end(), buffer, sizeof buffer);
      if (count > 0) {
        sink.append(buffer, static_cast<size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        pipe.close_read();
      }
    };
    drain(polled[1], output, result.standard_output);
    drain(polled[2], error, result.standard_error);
  }
}

// The argument vector of `program`, pointing into the caller's strings.
std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  Pipe input, output, error;
  if (!input.valid() || !output.valid() || !error.valid()) {
    return make_error(spawn_failure(program, errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.standard_input) {
    posix_spawn_file_actions_adddup2(&actions, input.read_end(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, output.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error.write_end(), STDERR_FILENO);

  std::vector<char*> argv = argument_vector(program, args);

  pid_t pid = 0;
  int status = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return make_error(spawn_failure(program, status));

  input.close_read();
  output.close_write();
  error.close_write();

  // A child that stops reading must not kill us with SIGPIPE: block it on this
  // thread while we write, then discard one that arrived.
  sigset_t pipe_signal, previous_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);

  ProcessOutput result;
  exchange(input, output, error, options.standard_input.value_or(""), result);

  const timespec no_wait{0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return make_error(spawn_failure(program, errno));
  }
  result.exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

Result<void> start_process(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = argument_vector(program, args);
  // The child may outlive this process: it keeps none of its files or locks
  // (libraries open descriptors without close-on-exec).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int status = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return make_error(system_message(status));
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child runs on; without the thread its exit stays uncollected until
    // this process ends, which harms nothing else.
  }
  return ok_result();
}

}  // namespace velquin
