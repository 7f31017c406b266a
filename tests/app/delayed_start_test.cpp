// The delayed start on a fake clock: eight seconds after setup the dictation
// key is tried again and the status line shown, on the main thread.
#include "app/delayed_start.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_app.h"
#include "hotkey/listener_lifecycle.h"
#include "isolated_dirs.h"
#include "platform/event_tap.h"
#include "platform/permissions.h"
#include "status/status.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

class DelayedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_event_taps(taps_);
    platform::install_permissions(permissions_);
    testing::put_model(testing::ModelFile::valid);
  }
  void TearDown() override {
    // The listener thread holds the handle: end it before the taps go.
    if (state_->listener_active->load()) {
      while (!listener_run_loop()) app_->run_posted(1);
      listener_run_loop()->stop();
      while (state_->listener_active->load()) app_->run_posted(1);
    }
    platform::install_event_taps(nullptr);
    platform::install_permissions(nullptr);
  }

  // Moves the clock on by `span` and returns once every timer due by then
  // has run: timers due at the same moment run in the order they were set.
  void advance(Clock::duration span) {
    std::promise<void> reached;
    app_->run_after(span, [&] { reached.set_value(); });
    app_->clock.advance(span);
    reached.get_future().wait();
  }

  testing::IsolatedHome home_;
  std::shared_ptr<platform::SimEventTaps> taps_ = std::make_shared<platform::SimEventTaps>();
  std::shared_ptr<platform::SimPermissions> permissions_ =
      std::make_shared<platform::SimPermissions>();
  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  std::shared_ptr<AppState> state_ = app_->state();
};

TEST_F(DelayedStart, EightSecondsOnTheKeyListenerStartsAndTheStatusIsShown) {
  schedule_delayed_start(*app_);
  advance(7999ms);
  EXPECT_EQ(app_->posted_count(), 0u);
  EXPECT_EQ(state_->listener_generation.load(), 0u);

  app_->clock.advance(1ms);
  // The start alone: the listener it starts reports only after it.
  app_->run_posted(1);
  EXPECT_EQ(state_->listener_generation.load(), 1u);
  EXPECT_TRUE(state_->listener_active->load());
  // Registering or, if the tap came in already, ready: either way shown by
  // the start itself, before the listener's own report is handled.
  const std::uint8_t shown = state_->status_code.load();
  EXPECT_TRUE(shown == static_cast<std::uint8_t>(DictationStatus::registering_key) ||
              shown == static_cast<std::uint8_t>(DictationStatus::ready))
      << int(shown);
  // Then the listener's own report: the key is ready.
  do {
    app_->run_posted(1);
  } while (!state_->key_registered->load());
  EXPECT_EQ(state_->status_code.load(), static_cast<std::uint8_t>(DictationStatus::ready));
}

}  // namespace
}  // namespace velquin
