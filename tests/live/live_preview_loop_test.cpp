#include "live_preview_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include "engine/data_dirs.h"
#include "engine/model_choice.h"
#include "fake_app.h"
#include "log_capture.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

// Snapshots and steps as the loop's threads see them. Each snapshot is a
// list of `n` samples, n being its number, so a step shows which one it got.
// A closed gate holds steps until the test opens it.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int snapshots = 0;
  std::vector<std::size_t> stepped;  // the snapshot number each step got
  int steps_done = 0;
  bool gate_open = true;
  LivePreview answer = std::optional<std::string>("olá mundo");
  bool throw_in_step = false;

  std::vector<float> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    ++snapshots;
    changed.notify_all();
    return std::vector<float>(static_cast<std::size_t>(snapshots), 0.0f);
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
    ASSERT_TRUE(changed.wait_for(lock, 10s, condition)) << "timed out";
  }
  void await_snapshots(int n) { await([&] { return snapshots >= n; }); }
  void await_steps_done(int n) { await([&] { return steps_done >= n; }); }
  void await_step_started(std::size_t n) { await([&] { return stepped.size() >= n; }); }
  int snapshot_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return snapshots;
  }
  void set_gate(bool open) {
    std::lock_guard<std::mutex> guard(mutex);
    gate_open = open;
    changed.notify_all();
  }
};

// The application as the loop sees it, with a timer runtime the test turns
// by hand: `advance` moves time on and runs every task that has come due, in
// deadline order, on the test's thread. Main-thread closures wait in a queue.
class ManualApp final : public AppHandle {
 public:
  ManualApp() : state_(testing::make_test_state(testing::setup_done())) {}

  std::shared_ptr<AppState> state() const override { return state_; }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({event, payload});
  }
  std::optional<shell::Window> window(const std::string&) const override { return std::nullopt; }
  Result<std::vector<shell::Monitor>> monitors() const override { return make_error("none"); }
  Result<shell::Monitor> primary_monitor() const override { return make_error("none"); }
  Result<shell::PhysicalPosition> cursor_position() const override { return make_error("none"); }

  bool post_to_main(std::function<void()> closure) override {
    std::lock_guard<std::mutex> guard(mutex_);
    posted_.push_back(std::move(closure));
    posted_changed_.notify_all();
    return true;
  }
  void run_after(Clock::duration delay, std::function<void()> task) override {
    timers_.push_back({now_ + delay, order_++, std::move(task)});
  }

  void advance(Clock::duration span) {
    now_ += span;
    for (;;) {
      auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
        return std::tie(a.deadline, a.order) < std::tie(b.deadline, b.order);
      });
      if (due == timers_.end() || due->deadline > now_) return;
      std::function<void()> task = std::move(due->task);
      timers_.erase(due);
      task();
    }
  }
  std::size_t pending_timers() const { return timers_.size(); }

  // Waits until `count` closures were posted, then runs them.
  void run_posted(std::size_t count) {
    std::vector<std::function<void()>> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ASSERT_TRUE(posted_changed_.wait_for(lock, 10s, [&] { return posted_.size() >= count; }));
      batch.swap(posted_);
    }
    for (auto& closure : batch) closure();
  }
  std::vector<testing::Emitted> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  struct Timer {
    Clock::duration deadline;
    std::uint64_t order;
    std::function<void()> task;
  };
  std::shared_ptr<AppState> state_;
  Clock::duration now_{0};
  std::uint64_t order_ = 0;
  std::vector<Timer> timers_;  // the test's thread only
  std::mutex mutex_;
  std::condition_variable posted_changed_;
  std::vector<testing::Emitted> events_;
  std::vector<std::function<void()>> posted_;
};

class LiveLoop : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Every snapshot goes to a step, which may still run on the pool (the
  // loops keep it): let them end before the recorder goes.
  void TearDown() override {
    recorder_.set_gate(true);
    recorder_.await([&] { return recorder_.steps_done == recorder_.snapshots; });
  }

  // A start: the counter goes up and a loop is spawned for the new session.
  void start() {
    const std::uint64_t session = state().session_id->fetch_add(1) + 1;
    state().is_recording->store(true);
    LivePreviewLoop loop;
    loop.app = app_;
    loop.snapshot = [this] { return recorder_.snapshot(); };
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

  void advance(Clock::duration span) { app_->advance(span); }

  std::vector<std::string> chunks() {
    std::vector<std::string> texts;
    for (const auto& e : app_->events()) {
      if (e.event == kTranscriptionChunkEvent) texts.push_back(e.payload.at("text"));
    }
    return texts;
  }

  AppState& state() { return *app_->state(); }

  testing::IsolatedHome home_;
  // Outlives the pool, whose threads finish their steps when it goes.
  Recorder recorder_;
  std::shared_ptr<ManualApp> app_ = std::make_shared<ManualApp>();
  std::shared_ptr<runtime::BlockingPool> pool_ = std::make_shared<runtime::BlockingPool>(2);
};

TEST_F(LiveLoop, FirstTickAt450MsThen400MsAfterEach) {
  advance(449ms);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  advance(1ms);
  recorder_.await_snapshots(1);
  recorder_.await_steps_done(1);
  app_->run_posted(1);
  EXPECT_EQ(chunks(), std::vector<std::string>{"olá mundo"});

  advance(399ms);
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
  advance(400ms);
  advance(400ms);
  EXPECT_EQ(recorder_.snapshot_count(), 1);
  recorder_.set_gate(true);
  recorder_.await_steps_done(1);
  // The flag is cleared once the result has been handled.
  advance(400ms);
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
  // The loop's next tick sees the stop and ends: no more snapshots.
  advance(400ms);
  advance(4000ms);
  EXPECT_EQ(recorder_.snapshot_count(), 1);
  EXPECT_EQ(app_->pending_timers(), 0u);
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
  EXPECT_EQ(recorder_.snapshot_count(), 1);
}

TEST_F(LiveLoop, ADictationShorterThanTheFirstTickMakesNoStep) {
  advance(300ms);
  stop();
  advance(150ms);
  EXPECT_EQ(app_->pending_timers(), 0u);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  EXPECT_TRUE(recorder_.stepped.empty());
}

TEST_F(LiveLoop, ARestartEndsTheOldLoopAndTheNewOneWaitsItsOwn450Ms) {
  advance(200ms);
  start();  // the old loop's tick is due at 450, the new one's at 650
  advance(250ms);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  advance(199ms);
  EXPECT_EQ(recorder_.snapshot_count(), 0);
  advance(1ms);
  recorder_.await_snapshots(1);
  recorder_.await_steps_done(1);
  app_->run_posted(1);
  EXPECT_EQ(chunks().size(), 1u);
  advance(400ms);
  recorder_.await_snapshots(2);
  // Only the new loop ticks.
  EXPECT_EQ(recorder_.snapshot_count(), 2);
  EXPECT_EQ(app_->pending_timers(), 1u);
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

TEST(LiveLoopWithTheLiveModel, TheSpokenPreviewReachesTheCapsuleWhileRecording) {
  ::setenv("GGML_NO_BACKTRACE", "1", 1);
  testing::IsolatedHome home;
  testing::make_whisper_model(models_dir() / "ggml-tiny.bin", {.phrase = "prévia ao vivo"});
  clear_installed_cache();
  auto app = std::make_shared<ManualApp>();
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
  loop.snapshot = [speech] { return speech; };
  loop.is_recording = state.is_recording;
  loop.engine = state.engine;
  loop.session_id = state.session_id;
  loop.session = session;
  loop.pool = pool;  // the engine's own live step
  spawn_live_preview_loop(std::move(loop));

  app->advance(450ms);
  app->run_posted(1);
  std::vector<testing::Emitted> events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "transcription-chunk");
  EXPECT_EQ(events[0].payload.dump(), R"({"text":"prévia ao vivo"})");
  EXPECT_FALSE(state.engine.final_slot->lock()->has_value());
  state.session_id->fetch_add(1);
  state.is_recording->store(false);
  app->advance(400ms);
  EXPECT_EQ(app->pending_timers(), 0u);
}

TEST(TranscriptionChunkPayload, OneCompactMember) {
  EXPECT_EQ(TranscriptionChunk{"olá \"x\""}.to_json().dump(), R"({"text":"olá \"x\""})");
}

}  // namespace
}  // namespace velquin
