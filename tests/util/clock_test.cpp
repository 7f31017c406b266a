#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velquin {
namespace {

using namespace std::chrono_literals;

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
  // A sleeper's mutex lives on its stack: once its deadline is reached it may
  // return (and free that mutex) while the advance that reached it is still
  // waking the waiters it saw.
  FakeClock clock;
  for (int i = 0; i < 3000; ++i) {
    std::thread sleeper([&] { clock.sleep_for(1ms); });
    clock.await_waiters(1);
    clock.advance(1ms);
    sleeper.join();
  }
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
