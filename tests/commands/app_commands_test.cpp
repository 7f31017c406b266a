// The application commands that reach outside the settings: the calling
// window, the application bundle shown in the file manager, the restart.
#include "commands/app_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "appstate/app_bundle.h"
#include "fake_app.h"
#include "test_files.h"
#include "patience.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;

TEST(AppBundle, IsTheNearestFolderAboveTheExecutableNamedDotApp) {
  const struct {
    const char* executable;
    // The nearest match wins, so of two nested bundles the inner one is given. The path itself may
    // be the bundle, with or without a trailing slash. The suffix is matched by case, and ".app"
    // needs a name before it.
    const char* bundle;  // nullptr: none
  } cases[] = {
      {"/Applications/Velquin.app/Contents/MacOS/velquin", "/Applications/Velquin.app"},
      {"/opt/Outer.app/Inner.app/Contents/MacOS/velquin", "/opt/Outer.app/Inner.app"},
      {"/opt/velquin.app", "/opt/velquin.app"},
      {"/opt/Velquin.app/", "/opt/Velquin.app"},
      {"/home/ana/build/velquin", nullptr},
      {"/opt/Velquin.APP/Contents/MacOS/velquin", nullptr},
      {"/opt/Velquin.App/velquin", nullptr},
      {"/opt/.app/velquin", nullptr},
      {"/opt/app/velquin", nullptr},
      {"/opt/Velquin.app.d/velquin", nullptr},
      {"/opt/x/../velquin", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<fs::path> bundle = app_bundle_of(c.executable);
    if (c.bundle) {
      ASSERT_TRUE(bundle) << c.executable;
      EXPECT_EQ(*bundle, fs::path(c.bundle)) << c.executable;
    } else {
      // The message is built only when the expectation fails, which is when the optional holds a
      // path to print.
      EXPECT_FALSE(bundle) << c.executable << " gave " << bundle->string();
    }
  }
}

TEST(RevealApp, ShowsTheBundleOrSaysWhyNot) {
  // One opener serves all the calls below, so its list of revealed paths adds up and a count of
  // one shows that the refused call did not reach it.
  platform::SimOpener opener;
  ASSERT_TRUE(reveal_app_bundle("/Applications/Velquin.app/Contents/MacOS/velquin", opener));
  EXPECT_EQ(opener.revealed(), std::vector<fs::path>{"/Applications/Velquin.app"});

  const Result<void> bare = reveal_app_bundle("/usr/local/bin/velquin", opener);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Abra o Velquin como aplicativo .app para encontrá-lo no Finder.");
  EXPECT_EQ(opener.revealed().size(), 1u) << "something was started for a bare executable";

  opener.fail_with("No such file or directory (os error 2)");
  const Result<void> failed =
      reveal_app_bundle("/Applications/Velquin.app/Contents/MacOS/velquin", opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Não foi possível mostrar o Velquin no Finder: No such file or directory (os error 2)");

  // This test program is a bare executable.
  const auto previous = platform::install_opener(std::make_shared<platform::SimOpener>());
  // This call takes neither a path nor an opener: it looks at the running program and uses the
  // installed opener. The simulated one keeps a real file manager from starting if the refusal
  // ever fails.
  EXPECT_EQ(reveal_app_in_finder().error(),
            "Abra o Velquin como aplicativo .app para encontrá-lo no Finder.");
  // Put back for the tests that run after this one in the same process.
  platform::install_opener(previous);
}

// What a stand-in xdg-open on PATH was started with, one argument a line.
std::optional<std::string> arguments_from(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  // One fixed deadline for the whole exchange, so repeated wake-ups cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + velquin::testing::patience();
  bool opened = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A read of zero bytes means the end only once something has arrived; before that it may just
    // mean that no writer has connected yet. A failed read, such as one with no data ready, goes
    // round the loop until the deadline.
    if (count > 0) {
      opened = true;
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 && opened) {
      ::close(fd);
      return text;
    }
  }
  ::close(fd);
  return std::nullopt;
}

TEST(RevealApp, XdgOpenIsStartedOnTheBundlesFolderWithoutAShell) {
  testing::IsolatedHome home;
  testing::TempDir tools;
  const fs::path fifo = tools.path() / "arguments";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::write_file(tools.path() / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo.string() + "'\n");
  fs::permissions(tools.path() / "xdg-open", fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", tools.path().string() + ":/usr/bin:/bin");

  // A shell would split this name at the spaces, run the substitution and end the command at the
  // semicolon. Arriving as one unchanged line proves it was passed as a single argument. The
  // folder does not have to exist.
  const fs::path bundle = home.root() / "Apps $(touch x); rm" / "Velquin.app";
  ASSERT_TRUE(reveal_app_bundle(bundle / "Contents/MacOS/velquin", *platform::make_xdg_opener()));
  EXPECT_EQ(arguments_from(fifo), bundle.parent_path().string() + "\n");

  // A folder that does not exist as the whole PATH leaves no xdg-open to find, so the start itself
  // fails with the system's text.
  env.set("PATH", tools.path().string() + "/empty");
  const Result<void> missing =
      reveal_app_bundle(bundle / "Contents/MacOS/velquin", *platform::make_xdg_opener());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Não foi possível mostrar o Velquin no Finder: No such file or directory (os error 2)");
}

TEST(AppCommands, HideWindowNeedsTheCallingWindow) {
  testing::FakeApp app;  // a handle without windows
  const Result<void> hidden = hide_window(app, "settings");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "current webview is not a WebviewWindow");
}

}  // namespace
}  // namespace velquin::commands
