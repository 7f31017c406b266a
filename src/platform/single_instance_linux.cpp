#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "util/logging.h"

namespace velquin::platform {

namespace {

constexpr const char* kLockFile = "velquin.lock";
constexpr const char* kSocketFile = "velquin.sock";
// The stand-in folder's name in the user's runtime or temporary folder.
constexpr const char* kStandInFolderPrefix = "velquin-instances-";
// The only thing a later launch may say.
constexpr std::string_view kOpenMainWindow = "open-main-window";
// Bytes of the lock file: the first is held for the whole run, the second
// only while a launch claims the directory.
constexpr off_t kRunningByte = 0;
constexpr off_t kClaimingByte = 1;
// How long a peer may take to say its request: the server takes one peer at
// a time, so a silent one holds up the launches behind it this long at most.
constexpr auto kRequestDeadline = std::chrono::seconds(2);
// How long a later launch waits to be let in by an instance that has stopped
// accepting (its queue of launches full).
constexpr timeval kConnectTimeout{5, 0};
// Launches that may wait while the instance is still starting up.
constexpr int kBacklog = 16;

std::string system_message(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Open-file-description locks: owned by this open of the file, so they
// conflict with any other open, in this process too, and go away with it.
int set_byte_lock(int fd, off_t byte, short type, bool wait) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = byte;
  region.l_len = 1;
  int result;
  do {
    result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// The socket's address; through the folder's descriptor when its own path is
// too long for one.
sockaddr_un socket_address(const std::filesystem::path& folder, int dir_fd,
                           const std::string& socket_name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / socket_name).string();
  if (path.size() >= sizeof address.sun_path) {
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + socket_name;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

Result<int> listen_on(const sockaddr_un& address, int dir_fd, const std::string& socket_name) {
  // Left by an instance that was killed; only the lock's holder gets here.
  if (::unlinkat(dir_fd, socket_name.c_str(), 0) != 0 && errno != ENOENT) {
    return make_error(system_message(errno));
  }
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return make_error(system_message(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    return make_error(system_message(errno));
  }
  return listener.release();
}

Result<void> ask_for_main_window(const sockaddr_un& address) {
  Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (peer.get() < 0) return make_error(system_message(errno));
  // An instance that stopped accepting must not hold this launch forever.
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &kConnectTimeout, sizeof kConnectTimeout);
  if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return make_error(system_message(errno));
  }
  std::string_view rest = kOpenMainWindow;
  while (!rest.empty()) {
    const ssize_t sent = ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return make_error(system_message(errno));
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return ok_result();
}

// True when the peer said exactly the request and then closed its end. Reads
// one byte past the request at most; gives up at the deadline or on `stop_fd`.
bool read_request(int peer, int stop_fd) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  char said[kOpenMainWindow.size() + 1];
  std::size_t length = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waits[2] = {{peer, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(waits, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (waits[1].revents != 0) return false;
    if (waits[0].revents == 0) continue;
    const ssize_t got = ::recv(peer, said + length, sizeof said - length, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return false;
    if (got == 0) return std::string_view(said, length) == kOpenMainWindow;
    length += static_cast<std::size_t>(got);
    if (length == sizeof said) return false;
  }
}

}  // namespace

RunningInstance::RunningInstance(int lock_fd, Result<int> listener)
    : lock_fd_(lock_fd), listener_(std::move(listener)) {}

RunningInstance::~RunningInstance() {
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (listener_) ::close(*listener_);
  ::close(lock_fd_);
}

Result<void> RunningInstance::serve(std::function<void()> on_open_main_window) {
  if (!listener_) return make_error(listener_.error());
  if (server_.joinable()) return make_error("already serving");
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return make_error(system_message(errno));
  on_open_main_window_ = std::move(on_open_main_window);
  try {
    server_ = std::thread([this] { serve_loop(); });
  } catch (const std::system_error& error) {
    return make_error(error.what());
  }
  return ok_result();
}

void RunningInstance::serve_loop() {
  for (;;) {
    pollfd waits[2] = {{*listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::lib()->error("instância: espera falhou: {}", system_message(errno));
      return;
    }
    if (waits[1].revents != 0) return;
    Fd peer(::accept4(*listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Anything else would come back at once on every turn.
      logging::lib()->error("instância: accept falhou: {}", system_message(errno));
      return;
    }
    if (!read_request(peer.get(), stop_fd_)) continue;
    try {
      on_open_main_window_();
    } catch (const std::exception& error) {
      logging::lib()->error("instância: {}", error.what());
    }
  }
}

std::unique_ptr<RunningInstance> hold_claimed(int lock_fd, Result<int> listener) {
  return std::unique_ptr<RunningInstance>(new RunningInstance(lock_fd, std::move(listener)));
}

namespace {

// Where a launch claims its data directory: the lock and socket files in a
// folder that exists.
struct ClaimPlace {
  std::filesystem::path folder;
  std::string lock_name;
  std::string socket_name;
};

Result<InstanceClaim> claim_at(const ClaimPlace& place) {
  Fd dir(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return make_error(system_message(errno));
  Fd lock(::openat(dir.get(), place.lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) return make_error(system_message(errno));
  const sockaddr_un address = socket_address(place.folder, dir.get(), place.socket_name);

  if (int error = set_byte_lock(lock.get(), kClaimingByte, F_WRLCK, true)) {
    return make_error(system_message(error));
  }
  const int running = set_byte_lock(lock.get(), kRunningByte, F_WRLCK, false);
  if (running == 0) {
    Result<int> listener = listen_on(address, dir.get(), place.socket_name);
    (void)set_byte_lock(lock.get(), kClaimingByte, F_UNLCK, false);
    return InstanceClaim{hold_claimed(lock.release(), std::move(listener)), ok_result()};
  }
  (void)set_byte_lock(lock.get(), kClaimingByte, F_UNLCK, false);
  if (running != EAGAIN && running != EACCES) return make_error(system_message(running));
  return InstanceClaim{nullptr, ask_for_main_window(address)};
}

Result<InstanceClaim> claim_in_data_dir(const std::filesystem::path& data_dir) {
  std::error_code created;
  std::filesystem::create_directories(data_dir, created);
  if (created) return make_error(system_message(created.value()));
  return claim_at({data_dir, kLockFile, kSocketFile});
}

// The user's runtime folder, else the temporary folder.
std::filesystem::path stand_in_base() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') return value;
  }
  return "/tmp";
}

// A folder of this user's alone, so that nobody else can take or answer for
// the lock of one of its data directories. One left from an earlier launch is
// taken only when it is still a private folder of this user's.
Result<std::filesystem::path> stand_in_folder() {
  const std::filesystem::path folder =
      stand_in_base() / (kStandInFolderPrefix + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(folder.string() + ": " + system_message(errno));
  }
  struct stat seen {};
  if (::lstat(folder.c_str(), &seen) != 0) {
    return make_error(folder.string() + ": " + system_message(errno));
  }
  if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid() || (seen.st_mode & 077) != 0) {
    return make_error(folder.string() + ": not a private folder of this user's");
  }
  return folder;
}

// The data directory as one name: its absolute, normalised path hashed
// (64-bit FNV-1a), so every launch naming the same directory meets at the
// same files whatever the path's length.
std::string stand_in_name(const std::filesystem::path& data_dir) {
  std::filesystem::path path = std::filesystem::absolute(data_dir).lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : path.string()) {
    hash = (hash ^ byte) * 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace

Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir) {
  Result<InstanceClaim> in_data_dir = claim_in_data_dir(data_dir);
  if (in_data_dir) return in_data_dir;
  // A read-only home, a dangling link or a file system without locks: the
  // lock moves to a place named after the directory, so a second launch
  // still finds the running one instead of running beside it.
  Result<std::filesystem::path> folder = stand_in_folder();
  if (!folder) {
    logging::lib()->warn("instância: nenhum lugar para a trava: {}", folder.error());
    return in_data_dir;
  }
  const std::string name = stand_in_name(data_dir);
  Result<InstanceClaim> stand_in = claim_at({*folder, name + ".lock", name + ".sock"});
  if (!stand_in) {
    logging::lib()->warn("instância: {}: {}", folder->string(), stand_in.error());
    return in_data_dir;
  }
  logging::lib()->warn("A pasta de dados não pôde ser travada ({}); a trava fica em {}.",
                       in_data_dir.error(), folder->string());
  return stand_in;
}

}  // namespace velquin::platform
