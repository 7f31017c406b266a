/*
 * Parks one pool thread on a condition variable: the task sets running, which lets the constructor
 * return, then sleeps until release() sets released.
 */
#include "pool_hold.h"

#include <condition_variable>
#include <mutex>

namespace velquin::testing {

// Owned by the object and the task together, so the task can still wake and unlock after the
// object is gone.
struct PoolThreadHold::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool released = false;
};

PoolThreadHold::PoolThreadHold(runtime::BlockingPool& pool) : gate_(std::make_shared<Gate>()) {
  pool.spawn<int>(
      [gate = gate_] {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->running = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
        return 0;
      },
      [](runtime::TaskResult<int>) {});
  std::unique_lock<std::mutex> lock(gate_->mutex);
  gate_->changed.wait(lock, [&] { return gate_->running; });
}

PoolThreadHold::~PoolThreadHold() { release(); }

void PoolThreadHold::release() {
  std::lock_guard<std::mutex> guard(gate_->mutex);
  // Setting the flag again changes nothing, so the destructor may follow an explicit release().
  gate_->released = true;
  gate_->changed.notify_all();
}

}  // namespace velquin::testing
