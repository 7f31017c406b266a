// The capsule's page state, the show_overlay setting and the scheduled hide,
// with a handle that has no windows.
#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include "fake_app.h"
#include "log_capture.h"
#include "patience.h"

#include <limits>

namespace velquin {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

TEST(OverlayStatePayload, KeysInOrderAndDeliveryOnlyWithAValue) {
  EXPECT_EQ((OverlayState{"success", "Olá", "pasted"}.to_json().dump()),
            R"({"state":"success","text":"Olá","delivery":"pasted"})");
  EXPECT_EQ((OverlayState{"idle", "", std::nullopt}.to_json().dump()),
            R"({"state":"idle","text":""})");
}

class Overlay : public ::testing::Test {
 protected:
  // Moves the clock to just before a hide's deadline and lets the timer
  // thread react: a hide that fires early has been posted by the time this
  // returns (the thread waits again only after running what came due).
  void advance_just_before(Clock::duration span) {
    app_->clock.advance(span);
    ASSERT_TRUE(app_->clock.await_waiters(1, testing::patience())) << "the timer went on early";
  }

  testing::IsolatedHome home_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

TEST_F(Overlay, SwitchedOffCapsuleStillTellsThePage) {
  app_->edit_config([](AppConfig& config) { config.show_overlay = false; });
  testing::LogCapture logs;
  show_overlay_state(*app_, "recording", "Ouvindo sua voz...", false);
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].event, "overlay-state");
  EXPECT_EQ(app_->events()[0].payload.dump(),
            R"({"state":"recording","text":"Ouvindo sua voz..."})");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "velquin_lib",
                            "aviso só na bandeja (cápsula desligada): Ouvindo sua voz..."));

  // Forced states are shown whatever the setting; this handle has no window.
  show_overlay_state(*app_, "transcribing", "Transcrevendo...", true);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib",
                            "janela da cápsula ausente; aviso na bandeja: Transcrevendo..."));
  EXPECT_EQ(app_->events().size(), 2u);
}

TEST_F(Overlay, PoisonedSettingsShowTheCapsule) {
  try {
    auto config = app_->state()->config->lock();
    config->show_overlay = false;
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  testing::LogCapture logs;
  show_overlay_state(*app_, "recording", "Listening…", false);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "velquin_lib",
                            "janela da cápsula ausente; aviso na bandeja: Listening…"));
}

TEST_F(Overlay, EveryScheduledHideFiresAfterItsOwnDelay) {
  schedule_hide_overlay(*app_, kHideDeliveredMs);
  schedule_hide_overlay(*app_, kHideNothingHeardMs);
  app_->clock.await_waiters(1);
  advance_just_before(2399ms);
  EXPECT_EQ(app_->posted_count(), 0u);
  app_->clock.advance(1ms);
  app_->run_posted(1);
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].payload.dump(), R"({"state":"idle","text":""})");
  // The hide refreshes the status line.
  EXPECT_NE(app_->state()->status_code.load(), 0);

  app_->clock.await_waiters(1);
  advance_just_before(2799ms);
  EXPECT_EQ(app_->posted_count(), 0u);
  app_->clock.advance(1ms);
  app_->run_posted(1);
  EXPECT_EQ(app_->events().size(), 2u);
}

TEST_F(Overlay, AHugeDelayIsCutToTheLongestSleep) {
  schedule_hide_overlay(*app_, std::numeric_limits<std::uint64_t>::max());
  app_->clock.await_waiters(1);
  advance_just_before(std::chrono::seconds(946'080'000) - 1ms);
  EXPECT_EQ(app_->posted_count(), 0u);
  app_->clock.advance(1ms);
  app_->run_posted(1);
  EXPECT_EQ(app_->events().size(), 1u);
}

}  // namespace
}  // namespace velquin
