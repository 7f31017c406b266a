#include "runtime/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/logging.h"

namespace velquin::runtime {

namespace {

struct Job {
  std::function<void()> run;
  std::function<void()> cancel;
};

void guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    logging::lib()->error("blocking task: {}", error.what());
  } catch (...) {
    logging::lib()->error("blocking task: unknown failure");
  }
}

}  // namespace

// Shared with the threads, so they can finish safely even when the owner is
// destroyed from inside one of its tasks.
struct BlockingPool::Core {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool stopping = false;

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      guarded(job.run);
      // The job's captures go before the lock is taken again.
      job = Job{};
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t threads) : core_(std::make_shared<Core>()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([core = core_] { core->loop(); });
  }
}

BlockingPool::~BlockingPool() {
  std::deque<Job> cancelled;
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    core_->stopping = true;
    cancelled.swap(core_->jobs);
  }
  core_->changed.notify_all();
  // Before the join: a running task may be waiting for what a cancelled
  // one's completion reports.
  for (Job& job : cancelled) guarded(job.cancel);
  cancelled.clear();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void BlockingPool::submit(std::function<void()> run, std::function<void()> cancel) {
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    if (!core_->stopping) {
      core_->jobs.push_back({std::move(run), std::move(cancel)});
      run = nullptr;
    }
  }
  if (run) {
    guarded(cancel);
    return;
  }
  core_->changed.notify_one();
}

std::shared_ptr<BlockingPool> blocking_pool() {
  // Never destroyed: at exit a paste may be waiting for the main loop that
  // has just ended, and joining it would keep quit from finishing. The
  // threads end with the process.
  static const auto* pool = new std::shared_ptr<BlockingPool>(std::make_shared<BlockingPool>(4));
  return *pool;
}

}  // namespace velquin::runtime
