// One-shot tasks on their own deadlines, on a fake clock.
#include "app/delayed_tasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace velquin {
namespace {

using namespace std::chrono_literals;

// Tasks write the list on the timer thread while the test thread reads it, so every access takes
// the mutex.
class Recorder {
 public:
  // The callback keeps a plain pointer to the recorder, so each test declares the recorder before
  // the DelayedTasks and it outlives them.
  std::function<void()> note(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> guard(mutex_);
      ran_.push_back(name);
      changed_.notify_all();
    };
  }
  // Blocks with no timeout: a task that never runs hangs the test instead of failing it.
  std::vector<std::string> await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ran_.size() >= count; });
    return ran_;
  }
  std::vector<std::string> ran() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ran_;
};

TEST(DelayedTasks, RunByDeadlineThenByOrderOfScheduling) {
  FakeClock clock;
  Recorder recorder;
  DelayedTasks tasks(clock);
  tasks.run_after(300ms, recorder.note("late"));
  tasks.run_after(100ms, recorder.note("early"));
  tasks.run_after(100ms, recorder.note("early too"));
  clock.await_waiters(1);
  clock.advance(99ms);
  EXPECT_TRUE(recorder.ran().empty());
  clock.advance(1ms);
  EXPECT_EQ(recorder.await(2), (std::vector<std::string>{"early", "early too"}));
  // The timer must be asleep on the remaining deadline before the clock moves: 100 ms have passed,
  // and 200 more reach the 300 ms of "late".
  clock.await_waiters(1);
  clock.advance(200ms);
  EXPECT_EQ(recorder.await(3).back(), "late");
}

TEST(DelayedTasks, ATaskMayScheduleAnotherAndAThrowingOneIsDropped) {
  FakeClock clock;
  Recorder recorder;
  DelayedTasks tasks(clock);
  tasks.run_after(10ms, [] { throw std::runtime_error("boom"); });
  // Due at the same moment as the throwing task but set after it. The follow-up has no delay, so
  // it runs without another advance.
  tasks.run_after(10ms, [&] { tasks.run_after(0ms, recorder.note("follow-up")); });
  clock.await_waiters(1);
  clock.advance(10ms);
  EXPECT_EQ(recorder.await(1), std::vector<std::string>{"follow-up"});
}

TEST(DelayedTasks, DestroyingDropsPendingTasksEvenFromInsideOne) {
  FakeClock clock;
  Recorder recorder;
  { DelayedTasks tasks(clock); tasks.run_after(1h, recorder.note("never")); }
  EXPECT_TRUE(recorder.ran().empty());

  auto owned = std::make_shared<std::unique_ptr<DelayedTasks>>(std::make_unique<DelayedTasks>(clock));
  std::mutex mutex;
  std::condition_variable done;
  bool destroyed = false;
  (*owned)->run_after(0ms, [&, owned] {
    owned->reset();  // the owner goes away from its own timer thread
    std::lock_guard<std::mutex> guard(mutex);
    // Set only once reset() has returned, so the wait below ends only if destruction from inside a
    // task does not deadlock.
    destroyed = true;
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return destroyed; });
}

}  // namespace
}  // namespace velquin
