#include "app/delayed_tasks.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "util/logging.h"

namespace velquin {

// Shared with the thread, so the thread can finish safely even when the
// owner is destroyed from inside one of its tasks.
struct DelayedTasks::Core {
  explicit Core(Clock& clock) : clock(clock) {}

  Clock& clock;
  std::mutex mutex;
  std::condition_variable changed;
  // By deadline, then by order of scheduling.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks;
  std::uint64_t next_sequence = 0;
  bool added = false;
  bool stopping = false;

  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      if (tasks.empty()) {
        changed.wait(lock, [&] { return stopping || !tasks.empty(); });
        continue;
      }
      auto first = tasks.begin();
      if (clock.now() < first->first.first) {
        added = false;
        clock.wait_until(lock, changed, first->first.first, [&] { return stopping || added; });
        continue;
      }
      std::function<void()> task = std::move(first->second);
      tasks.erase(first);
      lock.unlock();
      try {
        task();
      } catch (const std::exception& error) {
        logging::lib()->error("delayed task: {}", error.what());
      }
      // The task's captures go before the lock is taken again.
      task = nullptr;
      lock.lock();
    }
    // Dropped outside the lock: a capture may own the DelayedTasks itself.
    auto dropped = std::move(tasks);
    lock.unlock();
  }
};

DelayedTasks::DelayedTasks(Clock& clock) : core_(std::make_shared<Core>(clock)) {
  thread_ = std::thread([core = core_] { core->loop(); });
}

DelayedTasks::~DelayedTasks() {
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    core_->stopping = true;
  }
  core_->changed.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void DelayedTasks::run_after(Clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    // Saturate instead of overflowing the time point for huge delays.
    const Clock::time_point now = core_->clock.now();
    const Clock::time_point deadline =
        delay > Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
    core_->tasks.emplace(std::make_pair(deadline, core_->next_sequence++), std::move(task));
    core_->added = true;
    // Under the lock: once it is released, the task may already have run on
    // the timer thread and destroyed this object.
    core_->changed.notify_all();
  }
}

}  // namespace velquin
