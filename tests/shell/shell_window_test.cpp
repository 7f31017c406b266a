// The shell on a real X display (run under Xvfb): the windows it builds from
// the description, the threading contract, posting and quitting.

#include "shell/shell.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "test_description.h"
#include "x11_close.h"
#include "patience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace velquin::shell {
namespace {

using testing::app_description;

// Runs a test body inside a real shell on a real display. Shell::create only stores the body as
// the setup step; it runs on the main thread once run() has started, so a body that does not lead
// to quit() leaves the test hanging.
class ShellWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this test under xvfb-run";
  }

  // Builds the shell and runs its loop; `body` runs as the setup step and
  // must end with shell.quit().
  int run_shell(std::function<void(Shell&)> body, AppDescription description = app_description()) {
    ++setup_calls_expected;
    auto shell = Shell::create(std::move(description), {}, nullptr,
                               [this, body](Shell& s) {
                                 ++setup_calls;
                                 setup_on_main = s.on_main_thread();
                                 body(s);
                               });
    EXPECT_TRUE(shell.ok()) << shell.error();
    // Without a shell there is no loop to run; -1 differs from the exit codes the tests ask for.
    if (!shell) return -1;
    return (*shell)->run();
  }

  velquin::testing::IsolatedHome home;
  int setup_calls = 0;
  int setup_calls_expected = 0;
  bool setup_on_main = false;
};

TEST_F(ShellWindows, StartsWithTheHiddenOverlayOnly) {
  const int code = run_shell([](Shell& shell) {
    // Settings and onboarding windows are not built at start; they exist only after create_window.
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"overlay"});
    auto overlay = shell.window("overlay");
    ASSERT_TRUE(overlay.has_value());
    EXPECT_EQ(overlay->is_visible().value(), false);
    auto size = overlay->inner_size();
    ASSERT_TRUE(size.ok());
    // The size is already known while the window is hidden, so it can be placed before it is first
    // shown.
    EXPECT_EQ(size->width, 520);
    EXPECT_EQ(size->height, 168);
    auto a = overlay->attributes();
    ASSERT_TRUE(a.ok()) << a.error();
    // Together these make a frameless panel that stays above other windows, is on all workspaces,
    // is missing from the taskbar and leaves the keyboard focus where it was.
    EXPECT_FALSE(a->decorated);
    EXPECT_FALSE(a->accepts_focus);
    EXPECT_TRUE(a->keep_above);
    EXPECT_TRUE(a->skip_taskbar);
    EXPECT_TRUE(a->sticky);
    EXPECT_FALSE(a->resizable);
    EXPECT_EQ(a->title, "Velquin Overlay");
    EXPECT_EQ(a->url, "velquin://localhost/overlay.html");
    EXPECT_TRUE(a->rgba_visual);  // Xvfb offers a 32-bit visual
    EXPECT_FALSE(shell.window("settings").has_value());
    shell.quit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(setup_calls, 1);
  EXPECT_TRUE(setup_on_main);
}

TEST_F(ShellWindows, ShowingKeepsTheSizeAndNeverTakesFocus) {
  run_shell([](Shell& shell) {
    auto overlay = *shell.window("overlay");
    ASSERT_TRUE(overlay.show().ok());
    EXPECT_TRUE(overlay.is_visible().value());
    // The overlay is visible at this point, so this shows that mapping it did not move the focus
    // to it.
    EXPECT_FALSE(overlay.is_focused().value());
    auto size = overlay.inner_size();
    EXPECT_EQ(size->width, 520);
    EXPECT_EQ(size->height, 168);
    ASSERT_TRUE(overlay.set_position({40, 60}).ok());
    ASSERT_TRUE(overlay.hide().ok());
    EXPECT_FALSE(overlay.is_visible().value());
    shell.quit(0);
  });
}

// From a worker, operations are posted in order and queries wait for the
// main thread, so a query after an operation sees its effect.
TEST_F(ShellWindows, WorkerThreadOperationsAndQueries) {
  // Declared outside the body because the worker goes on after the setup step has returned; it is
  // joined once the loop has ended.
  std::thread worker;
  const int code = run_shell([&worker](Shell& shell) {
    worker = std::thread([&shell] {
      auto overlay = shell.window("overlay");
      ASSERT_TRUE(overlay.has_value());
      EXPECT_FALSE(shell.on_main_thread());
      // The query blocks the worker until the main thread answers, which it can do only because
      // the setup step returns right after starting the worker.
      EXPECT_EQ(overlay->is_visible().value(), false);
      EXPECT_TRUE(overlay->show().ok());
      EXPECT_EQ(overlay->is_visible().value(), true);
      EXPECT_TRUE(overlay->hide().ok());
      EXPECT_EQ(overlay->is_visible().value(), false);

      WindowDescription settings;
      settings.label = "settings";
      settings.page = "settings.html";
      settings.title = "Velquin Settings";
      settings.width = 740;
      settings.height = 660;
      settings.visible = false;
      // Creating a window also works from a worker, and the handle comes back once the main thread
      // has built the window.
      auto created = shell.create_window(settings);
      ASSERT_TRUE(created.ok()) << created.error();
      EXPECT_EQ(created->inner_size()->width, 740);
      auto again = shell.create_window(settings);
      ASSERT_FALSE(again.ok());
      // Labels are unique while their window exists; the second request fails and leaves the first
      // window as it is.
      EXPECT_EQ(again.error(), "a window labelled settings already exists");
      EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"overlay", "settings"}));
      EXPECT_FALSE(shell.window("onboarding").has_value());

      auto monitors = shell.monitors();
      ASSERT_TRUE(monitors.ok());
      ASSERT_EQ(monitors->size(), 1u);
      // These numbers are those of the virtual screen, so the X server must be started with one
      // screen of 1920 by 1080.
      EXPECT_EQ((*monitors)[0].size.width, 1920u);
      EXPECT_EQ((*monitors)[0].size.height, 1080u);
      EXPECT_TRUE(shell.cursor_position().ok());
      // Quitting is allowed from a worker as well, and the code given here is what run() returns.
      shell.quit(7);
    });
  });
  worker.join();
  EXPECT_EQ(code, 7);
}

TEST_F(ShellWindows, IconsDecodeOrReportWhy) {
  run_shell([](Shell& shell) {
    auto overlay = *shell.window("overlay");
    const EmbeddedAsset* png = embedded_icons().find("128x128.png");
    ASSERT_NE(png, nullptr);
    auto bytes = decompress(*png);
    ASSERT_TRUE(bytes.ok());
    std::vector<std::uint8_t> image(bytes->begin(), bytes->end());
    EXPECT_TRUE(overlay.set_icon(image).ok());

    // The same picture as an ICNS file with one PNG element (the large
    // sizes of ICNS files are PNG elements).
    auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    // An ICNS file is a magic word and a total length, followed by elements that each have a type,
    // a length and data.
    std::vector<std::uint8_t> icns = {'i', 'c', 'n', 's'};
    // Both lengths are big-endian and include their own 8-byte headers. A PNG of 1000 bytes gives
    // an element length of 1008 and a file length of 1016.
    be32(icns, static_cast<std::uint32_t>(16 + image.size()));
    icns.insert(icns.end(), {'i', 'c', '0', '8'});
    be32(icns, static_cast<std::uint32_t>(8 + image.size()));
    icns.insert(icns.end(), image.begin(), image.end());
    auto from_icns = overlay.set_icon(icns);
    EXPECT_TRUE(from_icns.ok()) << from_icns.error();

    std::vector<std::uint8_t> garbage(64, 0x42);
    auto bad = overlay.set_icon(garbage);
    ASSERT_FALSE(bad.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix and leaves the detail after it open.
    EXPECT_EQ(bad.error().rfind("invalid icon: ", 0), 0u) << bad.error();
    // Forty bytes take in the 8-byte signature and the 25-byte header chunk, so the data still
    // looks like a PNG but has no complete picture.
    std::vector<std::uint8_t> truncated(image.begin(), image.begin() + 40);
    EXPECT_FALSE(overlay.set_icon(truncated).ok());
    EXPECT_FALSE(overlay.set_icon({}).ok());
    shell.quit(0);
  });
}

// The window manager's close request goes to the window's handler: keeping
// the window hides it (as the app does); without a handler it closes and its
// label is free again.
TEST_F(ShellWindows, CloseRequestGoesToTheHandler) {
  std::thread worker;
  run_shell([&worker](Shell& shell) {
    WindowDescription window_description;
    window_description.label = "settings";
    window_description.page = "settings.html";
    window_description.title = "Velquin Settings";
    window_description.width = 740;
    window_description.height = 660;
    auto settings = shell.create_window(window_description);
    ASSERT_TRUE(settings.ok()) << settings.error();
    // Shared because the handler fulfils it on the main thread while the worker waits for it.
    auto asked = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(settings->on_close_requested([asked](Window& w) {
                  // Hiding comes before the promise is fulfilled, so the worker finds the window
                  // hidden as soon as its wait ends.
                  EXPECT_TRUE(w.hide().ok());
                  asked->set_value();
                  // True keeps the window: its label stays taken and its handle goes on working.
                  return true;
                }).ok());
    // The page and size are reused, but the title has to differ because the close requests below
    // find their window by title.
    window_description.label = "onboarding";
    window_description.title = "Velquin Setup";
    auto onboarding = shell.create_window(window_description);
    ASSERT_TRUE(onboarding.ok());

    // The window handles and the promise are captured by value, since the locals of the setup step
    // are gone while the worker is still running.
    worker = std::thread([&shell, asked, settings = *settings, onboarding = *onboarding] {
      // A query first: both windows are mapped once the main loop has run.
      EXPECT_TRUE(settings.is_visible().value());
      ASSERT_TRUE(testing::request_close_by_title("Velquin Settings"));
      // The wait has a limit, so a close request that gets lost fails the test instead of hanging
      // it.
      ASSERT_EQ(asked->get_future().wait_for(velquin::testing::patience()), std::future_status::ready);
      EXPECT_FALSE(settings.is_visible().value());
      EXPECT_TRUE(shell.window("settings").has_value());

      ASSERT_TRUE(testing::request_close_by_title("Velquin Setup"));
      // Without a handler the window goes; ask until the label is gone.
      const auto deadline = std::chrono::steady_clock::now() + velquin::testing::patience();
      // The request travels through the window manager's protocol and takes effect some time
      // later, so the label is polled up to a deadline.
      while (shell.window("onboarding") && std::chrono::steady_clock::now() < deadline) {
        (void)onboarding.is_visible();  // a round trip through the main loop
      }
      EXPECT_FALSE(shell.window("onboarding").has_value());
      // A handle may outlive its window; queries and operations on it then return an error.
      auto gone = onboarding.is_visible();
      ASSERT_FALSE(gone.ok());
      EXPECT_EQ(gone.error(), "window onboarding not found");
      EXPECT_FALSE(onboarding.show().ok());
      shell.quit(0);
    });
  });
  worker.join();
}

TEST_F(ShellWindows, PostedClosuresRunInOrderAndSurviveExceptions) {
  // Needs no lock: the closures append one after another on the main thread, and the vector is
  // read after the loop has ended.
  std::vector<int> order;
  velquin::testing::LogCapture logs;
  std::thread worker;
  run_shell([&](Shell& shell) {
    worker = std::thread([&shell, &order] {
      shell.post_to_main([&order] { order.push_back(1); });
      // The exception is caught and logged around this one closure, so the closures behind it
      // still run.
      shell.post_to_main([] { throw std::runtime_error("boom"); });
      shell.post_to_main([&order] { order.push_back(2); });
      // Quitting is itself posted last, which guarantees that the three closures before it have
      // had their turn.
      shell.post_to_main([&shell] { shell.quit(0); });
    });
  });
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib::shell",
                            "a closure posted to the main thread failed: boom"));
}

TEST_F(ShellWindows, PostsAfterTheShellIsGoneAreDropped) {
  // Outlives the shell on purpose, as a poster held by a worker might.
  MainPoster poster;
  std::atomic<int> ran{0};
  {
    auto shell = Shell::create(app_description(), {}, nullptr, nullptr);
    ASSERT_TRUE(shell.ok()) << shell.error();
    poster = (*shell)->main_poster();
    EXPECT_TRUE(poster.post([&ran] { ++ran; }));  // queued, never run: the loop never ran
    auto overlay = (*shell)->window("overlay");
    ASSERT_TRUE(overlay.has_value());
    auto emitter = (*shell)->emitter();
    // Destroys the shell itself; the result object around it stays, as do the poster, the window
    // handle and the emitter taken from it.
    shell->reset();
    std::thread worker([&] {
      // A false return tells the caller that the closure was not accepted and will not run.
      EXPECT_FALSE(poster.post([&ran] { ++ran; }));
      emitter->emit("waveform-data", {0.08, 0.08});  // dropped, no crash
      auto visible = overlay->is_visible();
      ASSERT_FALSE(visible.ok());
      EXPECT_EQ(visible.error(), "the shell is gone");
      EXPECT_FALSE(overlay->show().ok());
    });
    worker.join();
  }
  // Neither the closure queued before the shell went nor the one refused afterwards has run.
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(ShellWindows, AfterTheLoopEndsNothingWaitsForIt) {
  // Setup quits at once, so run() returns while the shell object itself stays alive, unlike in the
  // test above.
  auto shell = Shell::create(app_description(), {}, nullptr, [](Shell& s) { s.quit(0); });
  ASSERT_TRUE(shell.ok());
  EXPECT_EQ((*shell)->run(), 0);
  auto overlay = (*shell)->window("overlay");
  ASSERT_TRUE(overlay.has_value());
  std::thread worker([&] {
    // With no loop left to answer, waiting would block the worker for good, so the query fails
    // straight away with the same error as for a destroyed shell.
    auto visible = overlay->is_visible();
    ASSERT_FALSE(visible.ok());
    EXPECT_EQ(visible.error(), "the shell is gone");
    EXPECT_FALSE((*shell)->main_poster().post([] {}));
  });
  worker.join();
  EXPECT_TRUE(overlay->is_visible().ok());  // the main thread itself still can
}

TEST_F(ShellWindows, QuitBeforeRunReturnsAtOnce) {
  // The setup step belongs to run() and not to create(), so an early quit skips it altogether.
  auto shell = Shell::create(app_description(), {}, nullptr, [](Shell&) { FAIL() << "setup ran"; });
  ASSERT_TRUE(shell.ok());
  (*shell)->quit(3);
  // The exit code given before the loop started is kept and returned.
  EXPECT_EQ((*shell)->run(), 3);
}

}  // namespace
}  // namespace velquin::shell
