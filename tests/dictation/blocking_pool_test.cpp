/*
 * Checks that the pool runs each task on its own threads and hands the outcome, a value or an
 * error text, to a completion that also runs there. The tests wait on promises or a condition
 * variable instead of sleeping, so their order is fixed and a broken pool tends to hang rather
 * than fail. Stopping the pool cancels what is still queued and joins what is running, and the
 * completions of both are called before the destructor returns.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime/blocking_pool.h"

namespace velquin::runtime {
namespace {

TEST(BlockingPool, DeliversValuesAndFailuresOnPoolThreads) {
  BlockingPool pool(2);
  std::promise<TaskResult<int>> value, failure;
  std::promise<std::thread::id> where;
  // The completion sets the thread id before the value, so once the value has arrived the id is
  // ready too.
  pool.spawn<int>([] { return 42; },
                  [&](TaskResult<int> r) {
                    where.set_value(std::this_thread::get_id());
                    value.set_value(std::move(r));
                  });
  // The return type is spelled out because a body that only throws would be deduced as void. The
  // exception must come back as an error and not end the pool thread.
  pool.spawn<int>([]() -> int { throw std::runtime_error("boom"); },
                  [&](TaskResult<int> r) { failure.set_value(std::move(r)); });
  TaskResult<int> got = value.get_future().get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, 42);
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
  TaskResult<int> failed = failure.get_future().get();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error, "task panicked: boom");
}

// With a single thread, the second task can start only after the first completion returns. A spawn
// that waited for its task would therefore deadlock here.
TEST(BlockingPool, ACompletionMaySpawnTheNextStep) {
  BlockingPool pool(1);
  std::promise<int> done;
  pool.spawn<int>([] { return 1; }, [&](TaskResult<int> first) {
    pool.spawn<int>([n = *first.value] { return n + 1; },
                    [&](TaskResult<int> second) { done.set_value(*second.value); });
  });
  EXPECT_EQ(done.get_future().get(), 2);
}

TEST(BlockingPool, StoppingCancelsQueuedTasksAndJoinsRunningOnes) {
  auto pool = std::make_unique<BlockingPool>(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false, released = false, finished = false;
  std::string cancelled_error;
  pool->spawn<int>(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        running = true;
        changed.notify_all();
        // Parks the only thread. Nothing but the queued task's completion sets released.
        changed.wait(lock, [&] { return released; });
        return 0;
      },
      [&](TaskResult<int>) {
        std::lock_guard<std::mutex> guard(mutex);
        finished = true;
      });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Without this wait the pool could be stopped before the first task had started, and that one
    // would be cancelled as well.
    changed.wait(lock, [&] { return running; });
  }
  bool queued_ran = false;
  pool->spawn<int>(
      [&] {
        queued_ran = true;
        return 1;
      },
      [&](TaskResult<int> r) {
        std::lock_guard<std::mutex> guard(mutex);
        cancelled_error = r.error;
        // The running task goes on only once the queued one is cancelled.
        released = true;
        changed.notify_all();
      });
  // Queued tasks must be cancelled before the running one is joined. In the other order the join
  // would wait for a release that never comes.
  pool.reset();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(cancelled_error, kTaskCancelled);
}

TEST(BlockingPool, RunsTasksSideBySide) {
  BlockingPool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  std::set<std::thread::id> threads;
  std::promise<void> all;
  int done = 0;
  // Needs all three tasks inside the wait at once; a pool with fewer working threads would never
  // reach waiting == 3.
  for (int i = 0; i < 3; ++i) {
    pool.spawn<int>(
        [&] {
          std::unique_lock<std::mutex> lock(mutex);
          threads.insert(std::this_thread::get_id());
          ++waiting;
          changed.notify_all();
          // Each waits for the others: only three threads at once get here.
          changed.wait(lock, [&] { return waiting == 3; });
          return 0;
        },
        [&](TaskResult<int>) {
          std::lock_guard<std::mutex> guard(mutex);
          // The count is raised under the mutex, so exactly one completion sees 3 and the promise
          // is set once.
          if (++done == 3) all.set_value();
        });
  }
  all.get_future().get();
  EXPECT_EQ(threads.size(), 3u);
}

}  // namespace
}  // namespace velquin::runtime
