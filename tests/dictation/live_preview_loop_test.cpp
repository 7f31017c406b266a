#include "dictation/live_preview_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "catalog/data_dirs.h"
#include "engine/model_choice.h"
#include "fake_app.h"
#include "log_capture.h"
#include "overlay/overlay.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

// Counts the loops that have let go of everything they held: each loop's
// snapshot holds a token, which goes with the loop.
class LoopEnds {
 public:
  std::shared_ptr<const void> token() { return std::make_shared<const Token>(*this); }
  void await(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ended_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_;
  }

 private:
  struct Token {
    explicit Token(LoopEnds& ends) : ends(ends) {}
    ~Token() {
      std::lock_guard<std::mutex> guard(ends.mutex_);
      ++ends.ended_;
      ends.changed_.notify_all();
    }
    LoopEnds& ends;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
};

// Snapshots and steps as the loop's threads see them. Each snapshot is a
// list of `n` samples, n being its number, so a step shows which one it got.
// Held snapshots wait, as for a slow audio worker, and a closed gate holds
// steps, until the test lets them go.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int snapshots = 0;
  bool snapshots_held = false;
  std::thread::id snapshot_thread;  // the last snapshot's
  std::vector<std::size_t> stepped;  // the snapshot number each step got
  int steps_done = 0;
  bool gate_open = true;
  LivePreview answer = std::optional<std::string>("olá mundo");
  bool throw_in_step = false;

  std::vector<float> snapshot() {
    std::unique_lock<std::mutex> lock(mutex);
    const int number = ++snapshots;
    snapshot_thread = std::this_thread::get_id();
    changed.notify_all();
    changed.wait(lock, [&] { return !snapshots_held; });
    return std::vector<float>(static_cast<std::size_t>(number), 0.0f);
  }

  LivePreview step(std::vector<float> samples) {
    std::unique_lock<std::mutex> lock(mutex);
    stepped.push_back(samples.size());
    changed.notify_all();
    changed.wait(lock, [&] { return gate_open; });
    ++steps_done;
    changed.notify_all();
    if (throw_in_step) throw std::runtime_error("boom");
    return answer;
  }

  template <class P>
  void await(P condition) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, condition);
  }
  void await_snapshots(int n) { await([&] { return snapshots >= n; }); }
  void await_steps_done(int n) { await([&] { return steps_done >= n; }); }
  void await_step_started(std::size_t n) { await([&] { return stepped.size() >= n; }); }
  int snapshot_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return snapshots;
  }
  std::thread::id last_snapshot_thread() {
    std::lock_guard<std::mutex> guard(mutex);
    return snapshot_thread;
  }
  void set_gate(bool open) {
    std::lock_guard<std::mutex> guard(mutex);
    gate_open = open;
    changed.notify_all();
  }
  void hold_snapshots(bool held) {
    std::lock_guard<std::mutex> guard(mutex);
    snapshots_held = held;
    changed.notify_all();
  }
};

// Moves the application's fake time on once its timer thread waits for the
// next deadline, so a deadline set by a tick still on its way is not missed.
void advance_time(FakeApp& app, Clock::duration span) {
  app.clock.await_waiters(1);
  app.clock.advance(span);
}

class LiveLoop : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Every snapshot goes to a step, which may still run on the pool (the
  // loops keep it): let them end before the recorder goes.
  void TearDown() override {
    recorder_.hold_snapshots(false);
    recorder_.set_gate(true);
    recorder_.await([&] { return recorder_.steps_done == recorder_.snapshots; });
  }

  // A start: the counter goes up and a loop is spawned for the new session.
  void start() {
    const std::uint64_t session = state().session_id->fetch_add(1) + 1;
    state().is_recording->store(true);
    LivePreviewLoop loop;
    loop.app = app_;
    loop.snapshot = [this, token = ends_.token()] { return recorder_.snapshot(); };
    loop.is_recording = state().is_recording;
    loop.engine = state().engine;
    loop.session_id = state().session_id;
    loop.session = session;
    loop.step = [this](SpeechEngine, std::vector<float> samples) {
      return recorder_.step(std::move(samples));
    };
    loop.pool = pool_;
    spawn_live_preview_loop(std::move(loop));
  }
  // A stop: the counter goes up before the capture stops.
  void stop() {
    state().session_id->fetch_add(1);
    state().is_recording->store(false);
  }

  void advance(Clock::duration span) { advance_time(*app_, span); }
  // Moves time on to a tick of a loop that goes on, and waits until that
  // tick has set its next deadline.
  void tick(Clock::duration span) {
    advance(span);
    app_->clock.await_waiters(1);
  }
  // Moves time on to just short of a deadline. The timer thread then still
  // waits for it, unless the tick came early: it then waits again only once
  // that tick has taken its snapshot and set the next deadline, so whatever
  // the test looks at next already shows the early tick.
  void short_of(Clock::duration span) { tick(span); }

  std::vector<std::string> chunks() {
    std::vector<std::string> texts;
    for (const auto& e : app_->events()) {
      if (e.event == kTranscriptionChunkEvent) texts.push_back(e.payload.at("text"));
    }
    return texts;
  }

  AppState& state() { return *app_->state(); }

  testing::IsolatedHome home_;
  // Outlive the pool, whose threads finish their steps when it goes.
  Recorder recorder_;
  LoopEnds ends_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<runtime::BlockingPool> pool_ = std::make_shared<runtime::BlockingPool>(2);
};

TEST_F(LiveLoop, FirstTickAt450MsThen400MsAfterEach) {
  short_of(449ms);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  advance(1ms);
  recorder_.await_snapshots(1);
  recorder_.await_steps_done(1);
  app_->run_posted(1);
  EXPECT_EQ(chunks(), std::vector<std::string>{"olá mundo"});

  short_of(399ms);
  EXPECT_EQ(recorder_.snapshot_count(), 1);
  advance(1ms);
  recorder_.await_snapshots(2);
  recorder_.await_steps_done(2);
  app_->run_posted(1);
  EXPECT_EQ(chunks().size(), 2u);
}

TEST_F(LiveLoop, ASlowStepSkipsTicksAndTheNextTakesAFreshSnapshot) {
  recorder_.set_gate(false);
  advance(450ms);
  recorder_.await_step_started(1);
  tick(400ms);
  tick(400ms);
  EXPECT_EQ(recorder_.snapshot_count(), 1);
  recorder_.set_gate(true);
  recorder_.await_steps_done(1);
  // The flag is cleared once the result has been handled.
  tick(400ms);
  EXPECT_EQ(recorder_.snapshot_count(), 1);
  app_->run_posted(1);
  advance(400ms);
  recorder_.await_step_started(2);
  EXPECT_EQ(recorder_.stepped, (std::vector<std::size_t>{1, 2}));
}

TEST_F(LiveLoop, AStopEndsTheLoopAndDropsARunningStepsText) {
  recorder_.set_gate(false);
  advance(450ms);
  recorder_.await_step_started(1);
  stop();
  recorder_.set_gate(true);
  recorder_.await_steps_done(1);
  app_->run_posted(1);
  EXPECT_TRUE(chunks().empty());
  // The loop's next tick sees the stop and ends: nothing of it is left to
  // take another snapshot.
  advance(400ms);
  ends_.await(1);
  EXPECT_EQ(recorder_.snapshot_count(), 1);
}

TEST_F(LiveLoop, AChunkFinishedBeforeTheStopButDeliveredAfterItIsDropped) {
  advance(450ms);
  recorder_.await_steps_done(1);
  // The stop runs on the main thread before the chunk's closure does: the
  // capsule already shows "transcribing" and must keep it.
  stop();
  app_->run_posted(1);
  EXPECT_TRUE(chunks().empty());
  // The busy flag is free again, but the loop is over.
  advance(400ms);
  ends_.await(1);
  EXPECT_EQ(recorder_.snapshot_count(), 1);
}

TEST_F(LiveLoop, ADictationShorterThanTheFirstTickMakesNoStep) {
  short_of(449ms);
  ASSERT_EQ(recorder_.snapshot_count(), 0);
  stop();
  advance(1ms);
  ends_.await(1);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  EXPECT_TRUE(recorder_.stepped.empty());
}

TEST_F(LiveLoop, ARestartEndsTheOldLoopAndTheNewOneWaitsItsOwn450Ms) {
  advance(200ms);
  start();  // the old loop's tick is due at 450, the new one's at 650
  tick(250ms);
  ends_.await(1);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  short_of(199ms);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  advance(1ms);
  recorder_.await_snapshots(1);
  recorder_.await_steps_done(1);
  app_->run_posted(1);
  EXPECT_EQ(chunks().size(), 1u);
  tick(400ms);
  // Only the new loop ticks.
  EXPECT_EQ(recorder_.snapshot_count(), 2);
  EXPECT_EQ(ends_.count(), 1);
}

TEST_F(LiveLoop, NoTextOrAFailedStepLeavesThePreviewAlone) {
  testing::LogCapture logs;
  struct Case {
    LivePreview answer;
    bool throws;
    const char* logged;
  };
  const Case cases[] = {
      {std::optional<std::string>(), false, nullptr},
      {make_error("Falha na transcrição: x"), false, "Parcial ignorada: Falha na transcrição: x"},
      {std::optional<std::string>("x"), true, "Parcial ignorada: parcial: task panicked: boom"},
  };
  int done = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> guard(recorder_.mutex);
      recorder_.answer = c.answer;
      recorder_.throw_in_step = c.throws;
    }
    advance(done == 0 ? 450ms : 400ms);
    recorder_.await_steps_done(++done);
    app_->run_posted(1);
    if (c.logged) {
      EXPECT_TRUE(logs.contains(spdlog::level::debug, "velquin_lib", c.logged)) << c.logged;
    }
  }
  EXPECT_TRUE(chunks().empty());
  // Each tick found the flag cleared.
  EXPECT_EQ(recorder_.snapshot_count(), 3);
}

TEST_F(LiveLoop, ASnapshotTheWorkerIsSlowToAnswerDoesNotHoldUpADueCapsuleHide) {
  std::promise<std::thread::id> timer_thread;
  app_->run_after(0ms, [&] { timer_thread.set_value(std::this_thread::get_id()); });
  const std::thread::id timers = timer_thread.get_future().get();

  recorder_.hold_snapshots(true);
  schedule_hide_overlay(*app_, 450);  // due with the first tick, after it
  advance(450ms);
  recorder_.await_snapshots(1);
  ASSERT_NE(recorder_.last_snapshot_thread(), timers) << "the snapshot holds the timer thread";
  // The hide fires while the audio worker has still not answered.
  app_->run_posted(1);
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].event, "overlay-state");
  EXPECT_EQ(app_->events()[0].payload.dump(), R"({"state":"idle","text":""})");

  recorder_.hold_snapshots(false);
  recorder_.await_steps_done(1);
  app_->run_posted(1);
  EXPECT_EQ(chunks(), std::vector<std::string>{"olá mundo"});
}

TEST(LiveLoopWithTheLiveModel, TheSpokenPreviewReachesTheCapsuleWhileRecording) {
  ::setenv("GGML_NO_BACKTRACE", "1", 1);
  testing::IsolatedHome home;
  testing::make_whisper_model(models_dir() / "ggml-tiny.bin", {.phrase = "prévia ao vivo"});
  clear_installed_cache();
  LoopEnds ends;
  auto app = std::make_shared<FakeApp>();
  AppState& state = *app->state();
  auto pool = std::make_shared<runtime::BlockingPool>(1);
  std::vector<float> speech(16'000);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    speech[i] = 0.2f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }

  const std::uint64_t session = state.session_id->fetch_add(1) + 1;
  state.is_recording->store(true);
  LivePreviewLoop loop;
  loop.app = app;
  loop.snapshot = [speech, token = ends.token()] { return speech; };
  loop.is_recording = state.is_recording;
  loop.engine = state.engine;
  loop.session_id = state.session_id;
  loop.session = session;
  loop.pool = pool;  // the engine's own live step
  spawn_live_preview_loop(std::move(loop));

  advance_time(*app, 450ms);
  // However long the Whisper run takes on a busy machine.
  app->run_posted(1);
  std::vector<testing::Emitted> events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "transcription-chunk");
  EXPECT_EQ(events[0].payload.dump(), R"({"text":"prévia ao vivo"})");
  EXPECT_FALSE(state.engine.final_slot->lock()->has_value());
  state.session_id->fetch_add(1);
  state.is_recording->store(false);
  advance_time(*app, 400ms);
  ends.await(1);
}

TEST(TranscriptionChunkPayload, OneCompactMember) {
  EXPECT_EQ(TranscriptionChunk{"olá \"x\""}.to_json().dump(), R"({"text":"olá \"x\""})");
}

}  // namespace
}  // namespace velquin
