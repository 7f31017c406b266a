#include "pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "util/child_process.h"
#include "patience.h"

extern char** environ;

namespace velquin::testing {

namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; a server that has not made its socket by
// then will not.
// How often the wait for the socket looks whether the server has ended.
constexpr int kExitCheckMs = 200;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

PulseServer::PulseServer(const std::string& script) {
  const auto socket = dir_.path() / "native";
  address_ = "unix:" + socket.string();
  env_.set("PULSE_SERVER", address_);
  script_ = "load-module module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1\n" + script;
  start(script_);
  if (failure_.empty()) await_answer();
}

void PulseServer::restart() {
  stop();
  std::filesystem::remove(dir_.path() / "native");
  failure_.clear();
  start(script_);
  if (failure_.empty()) await_answer();
}

void PulseServer::start(const std::string& script) {
  std::filesystem::create_directories(dir_.path() / "runtime");
  std::filesystem::create_directories(dir_.path() / "home");
  std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
  const auto script_file = dir_.path() / "server.pa";
  std::ofstream(script_file) << script;

  // The server's own folders, so it touches nothing of the user's and two
  // servers never share a runtime folder.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("HOME=") || text.starts_with("XDG_RUNTIME_DIR=") || text.starts_with("PULSE_") ||
        text.starts_with("DISPLAY=") || text.starts_with("DBUS_")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back("HOME=" + (dir_.path() / "home").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--use-pid-file=no",
                                   "--log-level=info",
                                   "--log-target=file:" + (dir_.path() / "server.log").string(),
                                   "-F",
                                   script_file.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The server logs to its file. It must not hold this process's output: a
  // test that a sanitizer report ends leaves the server behind, and the test
  // runner would wait for that output to close until its time limit.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = 0;
    failure_ = std::string("pulseaudio could not be started: ") + std::strerror(spawned);
  }
}

void PulseServer::await_answer() {
  const auto socket = dir_.path() / "native";
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    failure_ = std::string("inotify: ") + std::strerror(errno);
    if (watch >= 0) close(watch);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience();
  while (!std::filesystem::exists(socket)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      failure_ = "pulseaudio ended before answering:\n" + read_text(dir_.path() / "server.log");
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "pulseaudio made no socket:\n" + read_text(dir_.path() / "server.log");
      break;
    }
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, kExitCheckMs) > 0) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  if (!failure_.empty()) return;
  // The socket takes connections as soon as it exists; pactl's answer comes
  // once the server has run its whole script.
  auto info = pactl({"info"});
  if (!info) failure_ = "pulseaudio did not answer: " + info.error() + "\n" + read_text(dir_.path() / "server.log");
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A paused server would hold the termination until it went on.
  kill(pid_, SIGCONT);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
}

void PulseServer::pause() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return;
  // Returns once every thread of the server has stopped, or once it has
  // ended, and then its id is no longer ours to signal.
  int status = 0;
  if (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) pid_ = 0;
}

void PulseServer::resume() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  auto run = run_process("pactl", args);
  if (!run) return make_error(run.error());
  if (run->exit_code != 0) return make_error("pactl failed: " + run->standard_error);
  return run->standard_output;
}

Result<std::uint32_t> PulseServer::load_module(const std::string& name, const std::vector<std::string>& args) const {
  std::vector<std::string> command = {"load-module", name};
  command.insert(command.end(), args.begin(), args.end());
  auto output = pactl(command);
  if (!output) return make_error(output.error());
  try {
    return static_cast<std::uint32_t>(std::stoul(*output));
  } catch (const std::exception&) {
    return make_error("pactl load-module answered \"" + *output + "\"");
  }
}

Result<void> PulseServer::unload_module(std::uint32_t index) const {
  auto output = pactl({"unload-module", std::to_string(index)});
  if (!output) return make_error(output.error());
  return ok_result();
}

FifoFeed::FifoFeed(const std::filesystem::path& fifo, std::vector<std::uint8_t> bytes) {
  // A server that ends first leaves the FIFO without a reader.
  signal(SIGPIPE, SIG_IGN);
  writer_ = std::thread([fifo, bytes = std::move(bytes)] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    close(fd);
  });
}

FifoFeed::~FifoFeed() {
  if (writer_.joinable()) writer_.join();
}

std::vector<std::uint8_t> s16le_bytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (float sample : samples) {
    const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample * 32768.0f, -32768.0f, 32767.0f)));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
  }
  return bytes;
}

}  // namespace velquin::testing
