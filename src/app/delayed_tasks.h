#pragma once
// Tasks that run once after a delay, each on its own deadline, on one owned
// timer thread. Waits go through a Clock, so tests move time on instead of
// sleeping.
//
// Threading: `run_after` may be called from any thread, tasks included. Tasks
// run one at a time on the timer thread, so one that waits holds up every
// later one: blocking work belongs on the blocking pool. An exception from a
// task is logged and dropped. Destruction stops the thread and drops the
// tasks still waiting; it joins the thread, except when a task itself drops
// the last owner, in which case the thread finishes on its own. The clock
// must outlive the thread.

#include <functional>
#include <memory>
#include <thread>

#include "util/clock.h"

namespace velquin {

class DelayedTasks {
 public:
  explicit DelayedTasks(Clock& clock = system_clock());
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  void run_after(Clock::duration delay, std::function<void()> task);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace velquin
