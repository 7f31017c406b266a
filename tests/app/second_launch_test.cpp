// The real executable launched again while it runs, on an X display of its
// own (run under Xvfb): the later launch hands its request to the running
// instance, whose main window comes up, and ends without touching anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "isolated_dirs.h"
#include "patience.h"

// X11's macros (None, Bool, ...) clash with GoogleTest's names; they come last.
#include <X11/Xlib.h>

#include "x11_close.h"

extern char** environ;

namespace velquin {
namespace {

constexpr const char* kReady = "Velquin configurado com sucesso e ativo em segundo plano.";
constexpr const char* kHandedOver = "Velquin já está em execução; a janela principal foi pedida a ele.";
// The first-run setup window, the main window of a first launch.
constexpr const char* kSetupTitle = "Velquin";
// Bounds only a broken test reaches.
const auto kPatience = velquin::testing::patience();

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The app running in the background, its standard error read as it comes.
class LaunchedApp {
 public:
  LaunchedApp() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::string program = VELQUIN_APP_PATH;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = fds[0];
  }
  ~LaunchedApp() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  LaunchedApp(const LaunchedApp&) = delete;
  LaunchedApp& operator=(const LaunchedApp&) = delete;

  // Reads the app's output until `text` is in it.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (log_.find(text) == std::string::npos) {
      if (read_some(deadline) <= 0) return false;
    }
    return true;
  }

  // The exit status once the app has ended by itself; nothing when it runs on.
  std::optional<int> wait_for_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const ssize_t count = read_some(deadline);
      if (count < 0) return std::nullopt;
      if (count == 0) break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill_outright() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  const std::string& log() const { return log_; }

 private:
  // Bytes read, 0 at the end of the output, -1 past the deadline.
  ssize_t read_some(std::chrono::steady_clock::time_point deadline) {
    pollfd readable{output_, POLLIN, 0};
    if (::poll(&readable, 1, milliseconds_until(deadline)) <= 0) return -1;
    char buffer[4096];
    const ssize_t count = ::read(output_, buffer, sizeof buffer);
    if (count > 0) log_.append(buffer, static_cast<std::size_t>(count));
    return count < 0 ? -1 : count;
  }

  pid_t pid_ = 0;
  int output_ = -1;
  std::string log_;
};

// Another client's view of the window on screen with a given title (GTK
// gives its hidden helper windows the application's name too): asks it to
// close as a window manager would, and waits for the server's map and unmap
// notifications.
class WindowWatch {
 public:
  explicit WindowWatch(const std::string& title) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = find(DefaultRootWindow(display_), title);
    if (window_) XSelectInput(display_, window_, StructureNotifyMask);
  }
  ~WindowWatch() {
    if (display_) XCloseDisplay(display_);
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  bool found() const { return window_ != 0; }

  void request_close() {
    shell::testing::send_close_request(display_, window_);
    XFlush(display_);
  }

  bool await_viewable(bool viewable) {
    // Selected before asking, so no change can fall between the answer and
    // the first wait.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window_, &attributes)) return false;
    if ((attributes.map_state == IsViewable) == viewable) return true;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == (viewable ? MapNotify : UnmapNotify) && event.xany.window == window_) {
          return true;
        }
      }
      pollfd readable{ConnectionNumber(display_), POLLIN, 0};
      if (::poll(&readable, 1, milliseconds_until(deadline)) <= 0) return false;
    }
  }

 private:
  ::Window find(::Window parent, const std::string& title) {
    ::Window root = 0, up = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return 0;
    ::Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        XWindowAttributes attributes;
        if (title == name && XGetWindowAttributes(display_, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          found = children[i];
        }
        XFree(name);
      }
      if (!found) found = find(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  Display* display_;
  ::Window window_ = 0;
};

class SecondLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb";
    env_.set("VELQUIN_LOG", "info");
    env_.unset("VELQUIN_SIM_AUDIO");
    env_.unset("VELQUIN_SIM_PERMISSIONS");
  }

  // A later launch, expected to end by itself with status 0 saying why.
  void launch_again_and_see_it_hand_over() {
    LaunchedApp again;
    ASSERT_EQ(again.wait_for_exit(), 0) << again.log();
    EXPECT_NE(again.log().find(kHandedOver), std::string::npos) << again.log();
    EXPECT_EQ(again.log().find("audio: "), std::string::npos) << again.log();
  }

  testing::IsolatedHome home_;
  testing::ScopedEnv env_;
};

TEST_F(SecondLaunch, BringsUpTheRunningInstancesMainWindowAndEndsTouchingNothing) {
  LaunchedApp first;
  ASSERT_TRUE(first.wait_for(kReady)) << first.log();
  // The user closed the setup window: hidden, the app runs on.
  WindowWatch setup(kSetupTitle);
  ASSERT_TRUE(setup.found());
  setup.request_close();
  ASSERT_TRUE(setup.await_viewable(false));
  // A launch that went on with its start-up would write the settings anew.
  std::filesystem::remove(home_.data_dir() / "config.json");

  ASSERT_NO_FATAL_FAILURE(launch_again_and_see_it_hand_over());
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "config.json"));

  EXPECT_TRUE(setup.await_viewable(true)) << first.log();
}

TEST_F(SecondLaunch, AnInstanceKilledOutrightDoesNotStopTheNextLaunch) {
  {
    LaunchedApp killed;
    ASSERT_TRUE(killed.wait_for(kReady)) << killed.log();
    killed.kill_outright();
  }
  ASSERT_TRUE(std::filesystem::exists(home_.data_dir() / "velquin.sock"));

  LaunchedApp next;
  ASSERT_TRUE(next.wait_for(kReady)) << next.log();
  ASSERT_NO_FATAL_FAILURE(launch_again_and_see_it_hand_over());
}

}  // namespace
}  // namespace velquin
