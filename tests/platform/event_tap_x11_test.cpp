// The X11 tap on a real display: XTest presses arrive as raw key events and
// come out with the Mac's key codes and flag bits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event_tap.h"

// X11's macros (None, Bool, ...) clash with GoogleTest's names; they come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velquin::platform {
namespace {

// Injects key events through XTest and checks what the tap's callback receives for them. The
// fixture presses keys on its own display connection while a second thread runs the tap's run
// loop, and the callback appends to a list guarded by a mutex. A test alternates between pressing
// keys and waiting for the list to reach a given length, then compares entries by position.
// Teardown must stop the loop before joining its thread.
struct Seen {
  TapEventType type;
  TapEvent event;
};

class X11Tap : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "needs an X display";
    taps_ = make_x11_event_taps();
    tap_ = taps_->create_listen_tap(kKeyDownMask | kKeyUpMask | kFlagsChangedMask,
                                    [this](TapEventType type, const TapEvent& event) {
                                      std::lock_guard<std::mutex> guard(mutex_);
                                      seen_.push_back({type, event});
                                      changed_.notify_all();
                                    });
    ASSERT_TRUE(tap_);
    tap_->set_enabled(true);
    run_loop_ = tap_->create_run_loop();
    ASSERT_TRUE(run_loop_);
    // Started last, because the thread reads run_loop_ through `this` and that pointer must
    // already be set.
    thread_ = std::thread([this] { run_loop_->run(); });
  }
  // GoogleTest calls this even after a failed assertion in SetUp, hence the null checks. stop()
  // comes before join(), which returns only once run() has ended, and the loop and tap are
  // released only after that. A test that has already joined the thread leaves it not joinable, so
  // the join is skipped.
  void TearDown() override {
    if (run_loop_) run_loop_->stop();
    if (thread_.joinable()) thread_.join();
    run_loop_.reset();
    tap_.reset();
    if (display_) XCloseDisplay(display_);
  }

  // Takes a keysym and finds its key code in the current layout. The flush matters because Xlib
  // buffers requests: unflushed, the key could stay in the client while the test waits for its
  // event.
  void key(KeySym keysym, bool down) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    ASSERT_NE(code, 0) << "no key for " << XKeysymToString(keysym);
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XFlush(display_);
  }
  // Blocks until at least `count` events have arrived since the test began, not since the last
  // call. There is no timeout, so ask only for events already caused. The copy made under the lock
  // can be read without it.
  std::vector<Seen> await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= count; });
    return seen_;
  }

  ::Display* display_ = nullptr;
  std::shared_ptr<EventTaps> taps_;
  std::unique_ptr<EventTap> tap_;
  std::shared_ptr<RunLoop> run_loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Only ever appended to, so index i is the event that arrived i-th, counting from zero.
  std::vector<Seen> seen_;
};

TEST_F(X11Tap, KeysArriveWithMacCodesAndFlags) {
  struct Step {
    KeySym keysym;
    bool down;
    TapEventType type;
    std::int64_t code;
    // The whole modifier state after the event, not the change it made.
    std::uint64_t flags;
  };
  // A held modifier sets a general bit and a bit for its side. With both Controls down the general
  // bit is shared, so releasing the right one clears only the right-hand bit.
  const std::uint64_t left_control = flag::control | flag::left_control;
  const std::uint64_t right_option = flag::alternate | flag::right_alternate;
  const std::vector<Step> steps = {
      {XK_Control_L, true, TapEventType::flags_changed, keycode::left_control, left_control},
      {XK_Control_R, true, TapEventType::flags_changed, keycode::right_control,
       left_control | flag::right_control},
      // The right key's release, while the left one is still held.
      {XK_Control_R, false, TapEventType::flags_changed, keycode::right_control, left_control},
      {XK_Control_L, false, TapEventType::flags_changed, keycode::left_control, 0},
      {XK_F8, true, TapEventType::key_down, keycode::f8, 0},
      {XK_F8, false, TapEventType::key_up, keycode::f8, 0},
      // Both right-hand Alt keysyms are AltGr, the right Option key.
      {XK_Alt_R, true, TapEventType::flags_changed, keycode::right_option, right_option},
      {XK_Alt_R, false, TapEventType::flags_changed, keycode::right_option, 0},
      {XK_ISO_Level3_Shift, true, TapEventType::flags_changed, keycode::right_option,
       right_option},
      {XK_ISO_Level3_Shift, false, TapEventType::flags_changed, keycode::right_option, 0},
      // The left Alt key is the window manager's: Alt+Tab shows no Option key.
      {XK_Alt_L, true, TapEventType::key_down, keycode::other, 0},
      {XK_Tab, true, TapEventType::key_down, keycode::other, 0},
      {XK_Tab, false, TapEventType::key_up, keycode::other, 0},
      {XK_Alt_R, true, TapEventType::flags_changed, keycode::right_option, right_option},
      {XK_Alt_R, false, TapEventType::flags_changed, keycode::right_option, 0},
      {XK_Alt_L, false, TapEventType::key_up, keycode::other, 0},
      {XK_Super_R, true, TapEventType::flags_changed, keycode::right_command,
       flag::command | flag::right_command},
      {XK_Super_R, false, TapEventType::flags_changed, keycode::right_command, 0},
      {XK_a, true, TapEventType::key_down, keycode::other, 0},
      {XK_a, false, TapEventType::key_up, keycode::other, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    key(steps[i].keysym, steps[i].down);
    // Waiting after each key ties event i to step i: step 2, the right Control's release, waits
    // for three events and reads seen[2].
    const std::vector<Seen> seen = await(i + 1);
    ASSERT_EQ(seen.size(), i + 1) << "step " << i;
    EXPECT_EQ(seen[i].type, steps[i].type) << "step " << i;
    EXPECT_EQ(seen[i].event.keycode, steps[i].code) << "step " << i;
    EXPECT_EQ(seen[i].event.flags, steps[i].flags) << "step " << i;
    EXPECT_EQ(seen[i].event.autorepeat, 0) << "step " << i;
  }
}

// The two presses have no release between them, so the second one must carry a nonzero autorepeat
// and the first one zero.
TEST_F(X11Tap, ASecondPressOfAHeldKeyIsARepeat) {
  key(XK_F8, true);
  key(XK_F8, true);
  key(XK_F8, false);
  const std::vector<Seen> seen = await(3);
  EXPECT_EQ(seen[0].event.autorepeat, 0);
  EXPECT_NE(seen[1].event.autorepeat, 0);
  EXPECT_EQ(seen[2].type, TapEventType::key_up);
}

TEST_F(X11Tap, StopFromAnotherThreadEndsTheLoop) {
  key(XK_F8, true);
  key(XK_F8, false);
  // Both events having come through shows that the loop is running before it is told to stop.
  await(2);
  run_loop_->stop();
  thread_.join();
  // Stopping an ended loop is harmless.
  run_loop_->stop();
}

}  // namespace
}  // namespace velquin::platform
