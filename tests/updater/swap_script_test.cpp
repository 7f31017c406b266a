// The swap script under the real /bin/sh: it waits for the old process to
// be gone, swaps the bundles, starts the new executable and cleans up; any
// failure on the way puts the old bundle back under the installed name.
#include "updater/swap_script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "isolated_dirs.h"
#include "test_files.h"
#include "update_fixtures.h"
#include "util/child_process.h"

extern char** environ;

namespace velquin::updater {
namespace {

namespace fs = std::filesystem;

// A process that has ended and been collected: the script's wait is over at
// once.
pid_t ended_process() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// What the started executable writes into `fifo`, or "" when nothing came
// (bounded only against a run gone wrong).
std::string read_started(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  pollfd polled{fd, POLLIN, 0};
  while (::poll(&polled, 1, 60000) > 0) {
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    if (got > 0 && text.ends_with('\n')) break;
    if (got == 0 && !text.empty()) break;
  }
  ::close(fd);
  return text;
}

class SwapScript : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = root_.path() / "Velquin.app";
    staged_ = root_.path() / ".Velquin-update-1.app";
    backup_ = root_.path() / ".Velquin-backup-1.app";
    work_ = root_.path() / "work";
    fifo_ = root_.path() / "started";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    env_.set("STARTED_FIFO", fifo_.string());
    make_app(target_, "old");
    make_app(staged_, "new");
    testing::write_file(work_ / "install.sh", std::string(kSwapScript));
    testing::write_file(work_ / "image.tar.gz", "image");
  }

  void make_app(const fs::path& bundle, const std::string& name) {
    testing::write_file(bundle / "bin" / "run",
                        "#!/bin/sh\necho " + name + " > \"$STARTED_FIFO\"\n");
    fs::permissions(bundle / "bin" / "run", fs::perms(0755));
    testing::write_file(bundle / "which", name);
  }

  Result<ProcessOutput> run_script(pid_t pid) {
    return run_process("/bin/sh",
                       {(work_ / "install.sh").string(), std::to_string(pid), staged_.string(),
                        target_.string(), backup_.string(), work_.string(), "bin/run"});
  }

  testing::TempDir root_;
  testing::ScopedEnv env_;
  fs::path target_, staged_, backup_, work_, fifo_;
};

TEST_F(SwapScript, SwapsOnceTheProcessIsGoneStartsTheNewExecutableAndCleansUp) {
  // The old process, until the test lets it end.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t old_process = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
  char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
  ASSERT_EQ(::posix_spawn(&old_process, "/bin/cat", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(hold[0]);

  Result<ProcessOutput> ran = make_error("not run");
  std::thread script([&] { ran = run_script(old_process); });
  EXPECT_EQ(testing::read_file(target_ / "which"), "old");
  EXPECT_TRUE(fs::exists(staged_));

  ::close(hold[1]);
  ::waitpid(old_process, nullptr, 0);
  EXPECT_EQ(read_started(fifo_), "new\n");
  script.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
  EXPECT_EQ(testing::read_file(target_ / "which"), "new");
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_FALSE(fs::exists(work_));
}

TEST_F(SwapScript, AFailureOnTheWayPutsTheOldBundleBack) {
  struct Case {
    std::string what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"the new executable is missing", [&] { fs::remove(staged_ / "bin" / "run"); }},
      {"the new executable may not run",
       [&] { fs::permissions(staged_ / "bin" / "run", fs::perms(0644)); }},
      {"the new executable is a folder",
       [&] {
         fs::remove(staged_ / "bin" / "run");
         fs::create_directory(staged_ / "bin" / "run");
       }},
      {"nothing was staged", [&] { fs::remove_all(staged_); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(target_);
    fs::remove_all(staged_);
    make_app(target_, "old");
    make_app(staged_, "new");
    const auto before = testing::tree_digest(target_);
    c.spoil();
    auto ran = run_script(ended_process());
    ASSERT_TRUE(ran) << c.what;
    EXPECT_EQ(ran->exit_code, 1) << c.what;
    EXPECT_EQ(testing::tree_digest(target_), before) << c.what;
    EXPECT_FALSE(fs::exists(staged_)) << c.what;
    EXPECT_FALSE(fs::exists(backup_)) << c.what;
    EXPECT_TRUE(fs::exists(work_ / "image.tar.gz")) << c.what;
  }
}

TEST_F(SwapScript, PathsWithBlanksAndQuotesAreOneArgumentEach) {
  const fs::path odd = root_.path() / "Minhas Apps \"$(touch pwned)\" 'x'";
  fs::create_directories(odd);
  fs::rename(target_, odd / "Velquin.app");
  target_ = odd / "Velquin.app";
  Result<ProcessOutput> ran = make_error("not run");
  std::thread script([&] { ran = run_script(ended_process()); });
  EXPECT_EQ(read_started(fifo_), "new\n");
  script.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
  EXPECT_EQ(testing::read_file(target_ / "which"), "new");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(odd / "pwned"));
}

}  // namespace
}  // namespace velquin::updater
