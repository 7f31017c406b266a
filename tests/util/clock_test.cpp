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

TEST(SystemClock, PastDeadlineReturnsAtOnce) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  Clock& clock = system_clock();
  EXPECT_FALSE(clock.wait_until(lock, cv, clock.now() - 1s, [] { return false; }));
}

}  // namespace
}  // namespace velquin
