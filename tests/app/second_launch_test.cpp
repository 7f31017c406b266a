// The real executable launched again while it runs, on an X display of its
// own (run under Xvfb): the later launch hands its request to the running
// instance, whose main window comes up, and ends without touching anything.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "isolated_dirs.h"
#include "launched_program.h"
#include "patience.h"

// X11's macros (None, Bool, ...) clash with GoogleTest's names; they come last.
#include <X11/Xlib.h>

#include "x11_close.h"

namespace velquin {
namespace {

constexpr const char* kReady = "Velquin configurado com sucesso e ativo em segundo plano.";
constexpr const char* kHandedOver = "Velquin já está em execução; a janela principal foi pedida a ele.";
constexpr const char* kTerminationSignal = "Sinal de término recebido; encerrando o Velquin.";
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
class LaunchedApp : public testing::LaunchedProgram {
 public:
  LaunchedApp() : LaunchedProgram({VELQUIN_APP_PATH}) {}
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

TEST_F(SecondLaunch, ADataFolderThatCannotBeLockedStillRunsOneVelquin) {
  // A dangling link: nothing can be created there, so no lock either.
  const std::filesystem::path data_dir = home_.root() / "dangling";
  std::filesystem::create_directory_symlink(home_.root() / "gone" / "data", data_dir);
  env_.set("VELQUIN_DATA_DIR", data_dir.string());
  const std::filesystem::path runtime = home_.root() / "runtime";
  std::filesystem::create_directory(runtime);
  env_.set("XDG_RUNTIME_DIR", runtime.string());

  LaunchedApp first;
  ASSERT_TRUE(first.wait_for(kReady)) << first.log();
  ASSERT_NO_FATAL_FAILURE(launch_again_and_see_it_hand_over());
}

TEST_F(SecondLaunch, ATerminationSignalEndsTheRunningInstanceAsQuitDoes) {
  LaunchedApp first;
  ASSERT_TRUE(first.wait_for(kReady)) << first.log();
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait_for_exit(), 0) << first.log();
  EXPECT_NE(first.log().find(kTerminationSignal), std::string::npos) << first.log();
}

}  // namespace
}  // namespace velquin
