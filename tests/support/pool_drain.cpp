/*
 * Queues one task per pool thread and makes each wait for the others, so together they take up the
 * whole pool. With 4 threads, a drain succeeds when arrived and then finished reach 4.
 */
#include "pool_drain.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "patience.h"

namespace velquin::testing {

bool drain(runtime::BlockingPool& pool) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t finished = 0;
  };
  // Shared with the closures, because tasks can still use it after a drain that timed out has
  // returned.
  auto meeting = std::make_shared<Meeting>();
  const std::size_t threads = pool.thread_count();
  for (std::size_t i = 0; i < threads; ++i) {
    pool.spawn<bool>(
        [meeting, threads] {
          std::unique_lock<std::mutex> lock(meeting->mutex);
          ++meeting->arrived;
          meeting->changed.notify_all();
          return meeting->changed.wait_for(lock, patience(),
                                           [&] { return meeting->arrived == threads; });
        },
        [meeting](runtime::TaskResult<bool> met) {
          std::lock_guard<std::mutex> guard(meeting->mutex);
          // A task that gave up waiting yields false and is not counted, so finished stays short
          // and drain returns false.
          if (met.value.value_or(false)) ++meeting->finished;
          meeting->changed.notify_all();
        });
  }
  std::unique_lock<std::mutex> lock(meeting->mutex);
  return meeting->changed.wait_for(lock, patience(),
                                   [&] { return meeting->finished == threads; });
}

}  // namespace velquin::testing
