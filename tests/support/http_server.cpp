/*
 * Starts a Python HTTP server as a child process and talks to it over two pipes: commands go to
 * its standard input, and JSON events come back one per line on its standard output. A reader
 * thread appends the events to a list guarded by a mutex and wakes waiters, so the constructor,
 * await_held() and requests() work by searching that list. The two port classes need no process;
 * they hold a loopback socket on which nothing is accepted.
 */
#include "http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace velquin::testing {

namespace {

// Long enough for a loaded machine; a server that has not said it listens
// by then will not.

std::string python() {
  // A variable set to an empty string counts as unset.
  const char* configured = std::getenv("VELQUIN_TEST_PYTHON");
  return configured && *configured ? configured : "python3";
}

}  // namespace

HttpTestServer::HttpTestServer(std::optional<Tls> tls) {
  env_.set("no_proxy", "127.0.0.1,localhost");
  env_.set("NO_PROXY", "127.0.0.1,localhost");

  int in[2];
  int out[2];
  // Close-on-exec keeps the original descriptors out of spawned programs; an inherited write end
  // would hold a pipe open and hide end of file from its reader.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // A server that ended leaves the gate writes without a reader.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args = {python(), VELQUIN_HTTP_SERVER_SCRIPT, "--root", root_.path().string()};
  if (tls) {
    args.insert(args.end(), {"--tls-cert", tls->certificate.string(), "--tls-key", tls->key.string()});
    scheme_ = "https";
  }
  // These pointers refer into args, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the server keeps these pipes only as its standard
  // input and output.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // posix_spawnp returns the error number itself, so the message below is built from `spawned`,
  // not errno.
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_server_ = in[1];
  if (spawned != 0) {
    // Zero tells the destructor that there is no child to wait for.
    pid_ = 0;
    ::close(out[0]);
    failure_ = std::string("the test HTTP server could not be started: ") + std::strerror(spawned);
    return;
  }
  reader_ = std::thread([this, fd = out[0]] { read_events(fd); });

  const bool listening = await_event([](const nlohmann::json& e) { return e.value("event", "") == "listening"; },
                                     patience());
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& event : events_) {
    if (event.value("event", "") == "listening") port_ = event.value("port", std::uint16_t{0});
  }
  if (!listening || port_ == 0) failure_ = "the test HTTP server did not say it listens";
}

HttpTestServer::~HttpTestServer() {
  // Closing its standard input ends the server.
  if (to_server_ >= 0) ::close(to_server_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The reader leaves its loop at end of file, which comes once the server's output is closed, so
  // the join has to follow closing its input.
  if (reader_.joinable()) reader_.join();
}

// One read can hold part of a line or several, so bytes gather in `pending`: {"a":1}\n{"b" yields
// one event and keeps {"b" for the next read.
void HttpTestServer::read_events(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      // Parsing without exceptions lets a line that is not JSON be skipped; an exception escaping
      // this thread would end the process.
      auto event = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (event.is_discarded()) continue;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
      }
      changed_.notify_all();
    }
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the lock so that waiters stop too, since no further event can arrive.
    ended_ = true;
  }
  changed_.notify_all();
}

// Events are kept and searched from the start, so one that arrived before the call satisfies it at
// once. The wait also stops when the server ends, so the list is searched again, still under the
// lock, to tell a match from an ending.
bool HttpTestServer::await_event(const std::function<bool(const nlohmann::json&)>& wanted,
                                 std::chrono::seconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, patience, [&] {
    for (const auto& event : events_) {
      if (wanted(event)) return true;
    }
    return ended_;
  }) && std::any_of(events_.begin(), events_.end(), wanted);
}

void HttpTestServer::put_file(const std::string& path, std::string_view bytes) const {
  const std::filesystem::path file = root_.path() / path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string HttpTestServer::base(std::string_view options) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + std::string(options);
}

void HttpTestServer::release(const std::string& name) {
  const std::string line = "release " + name + "\n";
  if (to_server_ >= 0) (void)!::write(to_server_, line.data(), line.size());
}

bool HttpTestServer::await_held(const std::string& name, std::chrono::seconds patience) {
  return await_event([&](const nlohmann::json& e) { return e.value("event", "") == "held" && e.value("name", "") == name; },
                     patience);
}

std::vector<nlohmann::json> HttpTestServer::requests() {
  // The server answers the mark after every line it wrote before it.
  const std::string mark = std::to_string(++marks_);
  const std::string line = "mark " + mark + "\n";
  if (to_server_ >= 0) (void)!::write(to_server_, line.data(), line.size());
  // Each call has its own number, so an earlier reply cannot match: the first call sends "mark 1"
  // and collects the requests listed before the reply with id "1". If no reply comes, it collects
  // from all events received so far.
  const auto is_mark = [&](const nlohmann::json& e) {
    return e.value("event", "") == "mark" && e.value("id", "") == mark;
  };
  await_event(is_mark, patience());
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<nlohmann::json> found;
  for (const auto& event : events_) {
    if (is_mark(event)) break;
    if (event.value("event", "") == "request") found.push_back(event);
  }
  return found;
}

namespace {

// The port the system chose for `fd` on 127.0.0.1; 0 when it could not bind.
std::uint16_t bind_loopback(int fd) {
  // The zeroed port asks the system to choose one; getsockname then reports the choice in network
  // byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

}  // namespace

// fd_ is declared before port_, so the socket exists by the time bind_loopback uses it.
ClosedPort::ClosedPort()
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

SilentPort::SilentPort()
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {
  // listen() is enough for the system to complete connections; accept() is never called.
  if (::listen(fd_, 16) != 0) port_ = 0;
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentPort::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace velquin::testing
