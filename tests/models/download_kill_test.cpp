// A download killed part way (SIGKILL, no chance to clean up) leaves its part
// file, and the next download continues it to the whole file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "download_fixture.h"
#include "models/part_file.h"
#include "patience.h"

extern char** environ;

namespace velquin::testing {
namespace {

// Blocks until the regular file at `path` holds at least `size` bytes, woken
// by the folder's changes. False when the writer `pid` ended first, or after
// `patience`, which only bounds a wait gone wrong.
bool await_size(const std::filesystem::path& path, std::uint64_t size, pid_t pid,
                std::chrono::seconds patience) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, path.parent_path().c_str(), IN_MODIFY | IN_CREATE) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool reached = false;
  while (!(reached = file_size_of(path).value_or(0) >= size)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) break;
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 1000) > 0) {
      char drained[4096];
      while (::read(watch, drained, sizeof drained) > 0) {
      }
    }
  }
  ::close(watch);
  return reached;
}

TEST_F(DownloadTest, AKilledDownloadIsResumedToTheWholeFile) {
  constexpr std::uint64_t kHeldAt = 600000;
  use_hub(server.base("pace=65536:1,hold=kill:" + std::to_string(kHeldAt)));
  std::string url = catalogue_url(kModel);
  std::string filename = kModel;
  std::string program = VELQUIN_DOWNLOAD_CHILD;
  char* argv[] = {program.data(), url.data(), filename.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

  const bool held = server.await_held("kill");
  const bool reached = held && await_size(part(), kHeldAt, child, velquin::testing::patience());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  server.release("kill");
  ASSERT_TRUE(held);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(file_size_of(part()), kHeldAt);
  EXPECT_FALSE(std::filesystem::exists(target()));

  ASSERT_TRUE(download("plain"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["range"], "bytes=" + std::to_string(kHeldAt) + "-");
  EXPECT_TRUE(read_file(target()) == content);
  EXPECT_FALSE(std::filesystem::exists(part()));
}

}  // namespace
}  // namespace velquin::testing
