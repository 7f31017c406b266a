// One running instance per data directory: the first launch holds it and
// serves, later launches hand over their request for the main window.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "isolated_dirs.h"
#include "patience.h"

namespace velquin::platform {
namespace {

// The requests the running instance took, to be waited for.
class Requests {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> guard(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // False when they did not all come within a bound meant only to end a
  // broken test.
  bool await(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, velquin::testing::patience(), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::unique_ptr<RunningInstance> hold(const std::filesystem::path& data_dir) {
  Result<InstanceClaim> claim = claim_instance(data_dir);
  EXPECT_TRUE(claim) << claim.error();
  if (!claim) return nullptr;
  EXPECT_TRUE(claim->running) << "the directory was already held";
  return std::move(claim->running);
}

// A later launch's claim: handed over, or why not.
Result<void> launch_again(const std::filesystem::path& data_dir) {
  Result<InstanceClaim> claim = claim_instance(data_dir);
  if (!claim) return make_error("claim: " + claim.error());
  if (claim->running) return make_error("the directory was free");
  return claim->handed_over;
}

// A peer on the socket that says `bytes` and closes.
void say(const std::filesystem::path& data_dir, const std::string& bytes) {
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (data_dir / "velquin.sock").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  // The instance stops reading early; what it leaves unread is dropped.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  ::close(peer);
}

TEST(SingleInstance, LaterLaunchesHandTheirRequestToTheHolderEvenBeforeItServes) {
  // The second folder's socket path is longer than a socket address holds.
  for (const std::string& name : {std::string("data"), std::string(150, 'd')}) {
    SCOPED_TRACE(name.size());
    testing::TempDir dir;
    const std::filesystem::path data_dir = dir.path() / name;
    Requests requests;
    std::unique_ptr<RunningInstance> running = hold(data_dir);
    ASSERT_TRUE(running);
    EXPECT_EQ(std::filesystem::status(data_dir / "velquin.sock").type(),
              std::filesystem::file_type::socket);

    // Still starting up: the request waits for the server.
    Result<void> handed_over = launch_again(data_dir);
    EXPECT_TRUE(handed_over) << handed_over.error();
    ASSERT_TRUE(running->serve(requests.callback()));
    EXPECT_TRUE(requests.await(1));

    ASSERT_TRUE(launch_again(data_dir));
    EXPECT_TRUE(requests.await(2));
  }
}

TEST(SingleInstance, AHolderThatEndedLeavesNothingInTheWay) {
  testing::TempDir dir;
  const std::filesystem::path data_dir = dir.path() / "data";
  hold(data_dir).reset();
  // As after a killed instance: the lock is gone, its socket file is not.
  ASSERT_TRUE(std::filesystem::exists(data_dir / "velquin.sock"));

  Requests requests;
  std::unique_ptr<RunningInstance> running = hold(data_dir);
  ASSERT_TRUE(running);
  Result<void> serving = running->serve(requests.callback());
  ASSERT_TRUE(serving) << serving.error();
  Result<void> handed_over = launch_again(data_dir);
  EXPECT_TRUE(handed_over) << handed_over.error();
  EXPECT_TRUE(requests.await(1));
}

TEST(SingleInstance, APeerCanOnlyAskForTheMainWindow) {
  testing::TempDir dir;
  const std::filesystem::path data_dir = dir.path() / "data";
  Requests requests;
  std::unique_ptr<RunningInstance> running = hold(data_dir);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->serve(requests.callback()));

  for (const std::string& bytes : {std::string(), std::string("open-main"),
                                   std::string("open-main-window\n"),
                                   std::string("open-main-windowopen-main-window"),
                                   std::string("quit"), std::string(1 << 20, 'x')}) {
    say(data_dir, bytes);
  }
  // Connections are taken in order: once the launch's request has come,
  // every peer before it has been turned away.
  ASSERT_TRUE(launch_again(data_dir));
  ASSERT_TRUE(requests.await(1));
  EXPECT_EQ(requests.count(), 1);
}

TEST(SingleInstance, ADirectoryThatCannotBeLockedIsClaimedInAStandInPlace) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  std::filesystem::create_directory(dir.path() / "run");
  // Nothing can be made at a dangling link, a lock file least of all.
  const std::filesystem::path data_dir = dir.path() / "data";
  std::filesystem::create_directory_symlink(dir.path() / "gone" / "data", data_dir);

  Requests requests;
  std::unique_ptr<RunningInstance> running = hold(data_dir);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->serve(requests.callback()));
  // The same directory however it is written.
  for (const std::filesystem::path& again :
       {data_dir, dir.path() / "." / "data" / "", data_dir.lexically_relative(
                                                      std::filesystem::current_path())}) {
    SCOPED_TRACE(again);
    Result<void> handed_over = launch_again(again);
    EXPECT_TRUE(handed_over) << handed_over.error();
  }
  EXPECT_TRUE(requests.await(3));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));

  // Another directory that cannot be locked is a place of its own.
  const std::filesystem::path other = dir.path() / "other";
  std::filesystem::create_directory_symlink(dir.path() / "gone" / "other", other);
  EXPECT_TRUE(hold(other));
}

TEST(SingleInstance, AStandInFolderThatIsNotPrivateIsNotUsed) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  const std::filesystem::path folder =
      dir.path() / ("velquin-instances-" + std::to_string(::geteuid()));
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  const std::filesystem::path data_dir = dir.path() / "data";
  std::filesystem::create_directory_symlink(dir.path() / "gone", data_dir);

  Result<InstanceClaim> claim = claim_instance(data_dir);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "File exists (os error 17)");
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(SingleInstance, FailuresAreReported) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // No stand-in place either.
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir.path() / "file").string());
  Result<InstanceClaim> under_a_file = claim_instance(dir.path() / "file" / "data");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error(), "Not a directory (os error 20)");

  // A holder whose socket is gone cannot be reached.
  const std::filesystem::path data_dir = dir.path() / "data";
  std::unique_ptr<RunningInstance> running = hold(data_dir);
  ASSERT_TRUE(running);
  std::filesystem::remove(data_dir / "velquin.sock");
  Result<void> handed_over = launch_again(data_dir);
  ASSERT_FALSE(handed_over);
  EXPECT_EQ(handed_over.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velquin::platform
