#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velquin {
namespace {

using namespace std::chrono_literals;

// What the threads of a test saw, in the order they saw it.
class EventLog {
 public:
  void record(std::string event) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  void await(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return std::ranges::find(events_, event) != events_.end(); });
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(FakeClock, WaiterWakesOnlyWhenTimeReachesItsDeadline) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> woke{false};
  const auto deadline = clock.now() + 90s;

  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    clock.wait_until(lock, cv, deadline, [] { return false; });
    woke = true;
  });

  clock.await_waiters(1);
  clock.advance(89s);
  clock.await_waiters(1);  // still waiting after the wake-up to re-check
  EXPECT_FALSE(woke.load());
  clock.advance(1s);
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, WaiterReturnsEarlyWhenReady) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;

  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(clock.wait_until(lock, cv, clock.now() + 1h, [&] { return ready; }));
  });
  clock.await_waiters(1);
  {
    std::lock_guard<std::mutex> guard(mutex);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
}

TEST(FakeClock, AWaiterThatLeavesDuringAnAdvanceIsNotTouchedAfterwards) {
  // A sleeper's mutex lives on its stack: once it returns, that mutex is gone,
  // so no waiter may return while an advance that saw it is still waking the
  // waiters it saw. A later waiter whose mutex the test holds keeps the
  // advance in the middle of its wake-ups, after the first waiter's turn; the
  // test's mutexes outlive every thread, so a late touch shows in the order of
  // events rather than as a crash.
  FakeClock clock;
  const auto start = clock.now();
  EventLog log;

  // Ready once time moves, long before its deadline: it leaves on the
  // advance's wake-up and on nothing else.
  std::mutex mutex;
  std::condition_variable cv;
  bool saw_time_move = false;  // under `mutex`, like every call of the predicate
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    clock.wait_until(lock, cv, start + 1h, [&] {
      if (clock.now() == start) return false;
      if (!saw_time_move) log.record("waiter saw time move");
      saw_time_move = true;
      return true;
    });
    log.record("waiter left");
  });
  clock.await_waiters(1);

  std::mutex later_mutex;
  std::condition_variable later_cv;
  std::thread later_waiter([&] {
    std::unique_lock<std::mutex> lock(later_mutex);
    clock.wait_until(lock, later_cv, start + 1s, [] { return false; });
  });
  clock.await_waiters(2);
  // Granted only once the later waiter waits, with its mutex released.
  std::unique_lock<std::mutex> hold_advance(later_mutex);

  std::thread advancer([&] { clock.advance(1s); });
  log.await("waiter saw time move");
  {
    // The waiter lets go of its mutex either way: to wait for the advance to
    // finish, or by leaving.
    std::lock_guard<std::mutex> waiter_mutex(mutex);
    log.record("advance let through");
  }
  hold_advance.unlock();
  advancer.join();
  waiter.join();
  later_waiter.join();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"waiter saw time move", "advance let through",
                                                    "waiter left"}));
}

TEST(FakeClock, AWaiterWhoseDeadlineCameCountsAgainOnlyOnceItWaitsAnew) {
  // A worker that sleeps, wakes and sleeps again: after each advance, awaiting
  // one waiter must mean the worker has woken and computed its next deadline.
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> wakes{0};
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      clock.wait_until(lock, cv, clock.now() + 10s, [&] { return stop; });
      wakes += 1;
    }
  });
  for (int round = 1; round <= 200; ++round) {
    clock.await_waiters(1);
    clock.advance(10s);
    clock.await_waiters(1);
    ASSERT_EQ(wakes.load(), round);
  }
  {
    std::lock_guard<std::mutex> guard(mutex);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}

TEST(FakeClock, APassedDeadlineReturnsAtOnceWithoutWaiting) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_FALSE(clock.wait_until(lock, cv, clock.now(), [] { return false; }));
}

TEST(SystemClock, PastDeadlineReturnsAtOnce) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  Clock& clock = system_clock();
  EXPECT_FALSE(clock.wait_until(lock, cv, clock.now() - 1s, [] { return false; }));
}

}  // namespace
}  // namespace velquin
