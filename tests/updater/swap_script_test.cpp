// The swap script under the real /bin/sh: it swaps the bundles only once the
// old process is gone, starts the new executable and cleans up once that has
// kept running; any failure on the way, a new executable that cannot start
// or one that ends at once included, puts the old bundle back under the
// installed name.
#include "updater/swap_script.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolated_dirs.h"
#include "patience.h"
#include "test_files.h"
#include "update_fixtures.h"
#include "util/child_process.h"

extern char** environ;

namespace velquin::updater {
namespace {

namespace fs = std::filesystem;
using testing::ended_process;
using testing::HeldProcess;

// What the started executable writes into `fifo` ("<bundle name> <pid>"),
// or "" when nothing came (bounded only against a run gone wrong).
std::string read_started(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  pollfd polled{fd, POLLIN, 0};
  const int patience_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(testing::patience()).count());
  while (::poll(&polled, 1, patience_ms) > 0) {
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    if (got > 0 && text.ends_with('\n')) break;
    if (got == 0 && !text.empty()) break;
  }
  ::close(fd);
  return text;
}

// The `sleep` children of the shell running `script`: the script polls in
// its wait for the old process while one exists.
bool script_is_waiting(const fs::path& script) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string stat = testing::read_file(entry.path() / "stat");
    const auto name_end = stat.rfind(") ");
    if (name_end == std::string::npos || !stat.starts_with(entry.path().filename().string() + " (sleep)")) {
      continue;
    }
    std::istringstream rest(stat.substr(name_end + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    std::string command = testing::read_file(fs::path("/proc") / std::to_string(parent) / "cmdline");
    std::replace(command.begin(), command.end(), '\0', '\n');
    if (("\n" + command).find("\n" + script.string() + "\n") != std::string::npos) return true;
  }
  return false;
}

// Polls `done` until it holds, bounded only against a run gone wrong.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + testing::patience();
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  // An app that says it started, then keeps running (away from the script's
  // streams) until the test ends it.
  void make_app(const fs::path& bundle, const std::string& name) {
    testing::write_file(bundle / "bin" / "run",
                        "#!/bin/sh\necho " + name + " $$ > \"$STARTED_FIFO\"\n"
                        "exec </dev/null >/dev/null 2>&1\nexec sleep 3600\n");
    fs::permissions(bundle / "bin" / "run", fs::perms(0755));
    testing::write_file(bundle / "which", name);
  }

  // The name of the bundle whose executable started, noting its process so
  // that the test ends it.
  std::string started() {
    std::istringstream said(read_started(fifo_));
    std::string name;
    pid_t pid = 0;
    if (said >> name >> pid) started_.push_back(pid);
    return name;
  }

  Result<ProcessOutput> run_script(pid_t pid) {
    return run_process("/bin/sh",
                       {(work_ / "install.sh").string(), std::to_string(pid), staged_.string(),
                        target_.string(), backup_.string(), work_.string(), "bin/run"});
  }

  void expect_swapped_and_clean(const Result<ProcessOutput>& ran) {
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
    EXPECT_EQ(testing::read_file(target_ / "which"), "new");
    EXPECT_FALSE(fs::exists(staged_));
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_FALSE(fs::exists(work_));
  }

  testing::TempDir root_;
  testing::ScopedEnv env_;
  fs::path target_, staged_, backup_, work_, fifo_;
  std::vector<pid_t> started_;
};

TEST_F(SwapScript, SwapsOnlyOnceTheProcessIsGoneAndCleansUpOnceTheNewOneRuns) {
  HeldProcess old_process;
  Result<ProcessOutput> ran = make_error("not run");
  std::thread script([&] { ran = run_script(old_process.pid()); });
  // The script polls while the old process lives; a swap before that would
  // show as the new bundle under the installed name.
  const bool waiting = eventually([&] {
    return script_is_waiting(work_ / "install.sh") || testing::read_file(target_ / "which") != "old";
  });
  EXPECT_TRUE(waiting);
  EXPECT_EQ(testing::read_file(target_ / "which"), "old");
  EXPECT_TRUE(fs::exists(staged_));
  EXPECT_FALSE(fs::exists(backup_));

  old_process.end();
  EXPECT_EQ(started(), "new");
  script.join();
  expect_swapped_and_clean(ran);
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
      {"the new executable's interpreter does not exist",
       [&] {
         testing::write_file(staged_ / "bin" / "run", "#!/nonexistent/interpreter\necho new $$\n");
       }},
      {"the new executable ends at once, successfully",
       [&] { testing::write_file(staged_ / "bin" / "run", "#!/bin/sh\nexit 0\n"); }},
      {"the new executable ends at once, failing",
       [&] { testing::write_file(staged_ / "bin" / "run", "#!/bin/sh\nexit 3\n"); }},
      {"nothing was staged", [&] { fs::remove_all(staged_); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(target_);
    fs::remove_all(staged_);
    make_app(target_, "old");
    make_app(staged_, "new");
    testing::write_file(work_ / "install.sh", std::string(kSwapScript));
    const auto before = testing::tree_digest(target_);
    c.spoil();
    auto ran = run_script(ended_process());
    ASSERT_TRUE(ran) << c.what;
    EXPECT_EQ(ran->exit_code, 1) << c.what;
    EXPECT_EQ(testing::tree_digest(target_), before) << c.what;
    EXPECT_FALSE(fs::exists(staged_)) << c.what;
    EXPECT_FALSE(fs::exists(backup_)) << c.what;
    EXPECT_FALSE(fs::exists(work_)) << c.what;
  }
}

// The script started as the installation starts it, with TERM, HUP and INT
// at their defaults whatever this process does with them.
pid_t start_script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (const std::string& each : argv) pointers.push_back(const_cast<char*>(each.c_str()));
  pointers.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int each : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&defaults, each);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, pointers.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Lets the slowed `mv` waiting at `fifo` go on; false while it is not
// there yet.
bool tell_to_go(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool told = ::write(fd, "go\n", 3) == 3;
  ::close(fd);
  return told;
}

// A signal at each moment of the swap leaves one installed bundle that
// starts, and nothing else: no staged copy, no backup, no work folder. The
// renames are slowed by an `mv` ahead in PATH that says when it has begun
// and goes on only when told to.
TEST_F(SwapScript, ASignalDuringTheSwapLeavesAnInstalledBundle) {
  const fs::path tools = root_.path() / "slow-tools";
  const fs::path moves = root_.path() / "moves";
  const fs::path go = root_.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  testing::write_file(tools / "mv",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = \"$SLOW_MOVE_OF\" ]; then\n"
                      "  echo begun >> \"$MOVES\"; read go < \"$GO\"\n"
                      "fi\n"
                      "/bin/mv \"$@\"; moved=$?; echo ended >> \"$MOVES\"; exit $moved\n");
  fs::permissions(tools / "mv", fs::perms(0755));
  env_.set("PATH", tools.string() + ":" + std::string(::getenv("PATH")));
  env_.set("MOVES", moves.string());
  env_.set("GO", go.string());
  const auto said = [&](const std::string& word) {
    return eventually([&] { return testing::read_file(moves).find(word) != std::string::npos; });
  };

  enum class Moment { kWaiting, kFirstRename, kSecondRename, kNewOneRunning };
  struct Case {
    Moment moment;
    int signal;
    std::string installed;  // the bundle under the installed name after it
  };
  const std::vector<Case> cases = {
      {Moment::kWaiting, SIGTERM, "old"},      {Moment::kFirstRename, SIGTERM, "old"},
      {Moment::kFirstRename, SIGHUP, "old"},   {Moment::kFirstRename, SIGINT, "old"},
      {Moment::kSecondRename, SIGTERM, "new"}, {Moment::kSecondRename, SIGHUP, "new"},
      {Moment::kSecondRename, SIGINT, "new"},  {Moment::kNewOneRunning, SIGHUP, "new"},
  };
  for (const Case& c : cases) {
    const std::string what =
        "moment " + std::to_string(static_cast<int>(c.moment)) + ", " + ::strsignal(c.signal);
    fs::remove_all(target_);
    fs::remove_all(staged_);
    fs::remove(moves);
    make_app(target_, "old");
    make_app(staged_, "new");
    testing::write_file(work_ / "install.sh", std::string(kSwapScript));
    env_.set("SLOW_MOVE_OF", c.moment == Moment::kFirstRename    ? target_.string()
                             : c.moment == Moment::kSecondRename ? staged_.string()
                                                                 : "");
    HeldProcess old_process;
    const pid_t script =
        start_script({(work_ / "install.sh").string(), std::to_string(old_process.pid()),
                      staged_.string(), target_.string(), backup_.string(), work_.string(),
                      "bin/run"});
    if (c.moment == Moment::kWaiting) {
      ASSERT_TRUE(eventually([&] { return script_is_waiting(work_ / "install.sh"); })) << what;
      ::kill(script, c.signal);
    } else {
      old_process.end();
      if (c.moment == Moment::kNewOneRunning) {
        ASSERT_EQ(started(), "new") << what;
        ::kill(script, c.signal);
      } else {
        ASSERT_TRUE(said("begun")) << what;
        ::kill(script, c.signal);
        ASSERT_TRUE(eventually([&] { return tell_to_go(go); })) << what;
        ASSERT_TRUE(said("ended")) << what;
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(script, &status, 0), script) << what;
    old_process.end();

    EXPECT_EQ(testing::read_file(target_ / "which"), c.installed) << what;
    EXPECT_EQ(fs::status(target_ / "bin" / "run").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec)
        << what;
    EXPECT_FALSE(fs::exists(staged_)) << what;
    EXPECT_FALSE(fs::exists(backup_)) << what;
    EXPECT_FALSE(fs::exists(work_)) << what;
  }
}

TEST_F(SwapScript, PathsWithBlanksAndQuotesAreOneArgumentEach) {
  const fs::path odd = root_.path() / "Minhas Apps \"$(touch pwned)\" 'x'";
  fs::create_directories(odd);
  fs::rename(target_, odd / "Velquin.app");
  target_ = odd / "Velquin.app";
  Result<ProcessOutput> ran = make_error("not run");
  std::thread script([&] { ran = run_script(ended_process()); });
  EXPECT_EQ(started(), "new");
  script.join();
  expect_swapped_and_clean(ran);
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(odd / "pwned"));
}

}  // namespace
}  // namespace velquin::updater
