#pragma once
// Every timer in the program reads time and waits through a Clock, so tests can
// replace it with a FakeClock and move time on instead of sleeping.
//
// Threading: both clocks may be used from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace velquin {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Waits on `cv`, whose mutex `lock` holds, until `ready()` is true or the
  // deadline has passed on this clock. Returns `ready()`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          time_point deadline, const std::function<bool()>& ready) = 0;

  void sleep_until(time_point deadline);
  void sleep_for(duration span) { sleep_until(now() + span); }
};

// The process's monotonic clock.
Clock& system_clock();

class FakeClock final : public Clock {
 public:
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& ready) override;

  // Moves time on and wakes every waiter so it can look at its deadline.
  void advance(duration span);
  // Blocks until at least `count` threads wait on this clock for a deadline
  // still ahead, so a test knows a worker has computed its deadline before it
  // moves time on. A waiter whose deadline an advance reached no longer counts.
  void await_waiters(std::size_t count);
  // The same, giving up after `real_bound` of real time, which only bounds a
  // wait gone wrong (a worker that fired early and ended has no later
  // deadline to wait for); false then.
  bool await_waiters(std::size_t count, std::chrono::steady_clock::duration real_bound);

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    time_point deadline;
  };

  mutable std::mutex mutex_;
  std::condition_variable waiters_changed_;
  duration elapsed_{};
  std::vector<Waiter> waiters_;
  // Advances still waking the waiters they saw; a waiter does not leave
  // (its mutex may die with it) while one is.
  std::size_t advancing_ = 0;
};

}  // namespace velquin
