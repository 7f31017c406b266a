#include "util/clock.h"

#include <algorithm>

namespace velquin {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

// The fake clock's epoch: far from zero so that "now minus a span" never
// underflows in code under test.
constexpr auto kFakeEpoch = std::chrono::hours(24 * 365);

}  // namespace

void Clock::sleep_until(time_point deadline) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  wait_until(lock, cv, deadline, [] { return false; });
}

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

Clock::time_point FakeClock::now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return time_point(kFakeEpoch + elapsed_);
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(kFakeEpoch + elapsed_));
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           time_point deadline, const std::function<bool()>& ready) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (time_point(kFakeEpoch + elapsed_) >= deadline) return ready();
    waiters_.push_back({lock.mutex(), &cv, deadline});
  }
  waiters_changed_.notify_all();
  cv.wait(lock, [&] { return ready() || now() >= deadline; });
  // An advance may have seen this waiter and be about to lock its mutex: let
  // it finish before leaving. The caller's mutex is released meanwhile, so
  // that advance can take it.
  std::mutex* caller_mutex = lock.mutex();
  lock.unlock();
  {
    std::unique_lock<std::mutex> guard(mutex_);
    waiters_changed_.wait(guard, [&] { return advancing_ == 0; });
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.cv == &cv && w.mutex == caller_mutex; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  waiters_changed_.notify_all();
  lock.lock();
  return ready();
}

void FakeClock::advance(duration span) {
  std::vector<Waiter> to_wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    elapsed_ += span;
    to_wake = waiters_;
    // Waiters whose deadline has come stop counting at once, so a test that
    // awaits waiters next sees only those waiting for a later deadline.
    const time_point reached = time_point(kFakeEpoch + elapsed_);
    std::erase_if(waiters_, [&](const Waiter& waiter) { return waiter.deadline <= reached; });
    ++advancing_;
  }
  // Taking each waiter's own mutex before notifying closes the gap between its
  // deadline check and its wait, so no wake-up is lost.
  for (const Waiter& waiter : to_wake) {
    std::lock_guard<std::mutex> guard(*waiter.mutex);
    waiter.cv->notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    --advancing_;
  }
  waiters_changed_.notify_all();
}

void FakeClock::await_waiters(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiters_changed_.wait(lock, [&] { return waiters_.size() >= count; });
}

bool FakeClock::await_waiters(std::size_t count, std::chrono::steady_clock::duration real_bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return waiters_changed_.wait_for(lock, real_bound, [&] { return waiters_.size() >= count; });
}

}  // namespace velquin
