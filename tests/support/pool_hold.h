#pragma once
// A task that holds a thread of a blocking pool until the test lets it go,
// so what the code under test queues behind it waits, or is cancelled when
// the pool stops first.

#include <memory>

#include "runtime/blocking_pool.h"

namespace velquin::testing {

class PoolThreadHold {
 public:
  // Returns once the holding task runs on one of `pool`'s threads.
  explicit PoolThreadHold(runtime::BlockingPool& pool);
  // Lets the task end, if release() has not.
  ~PoolThreadHold();
  PoolThreadHold(const PoolThreadHold&) = delete;
  PoolThreadHold& operator=(const PoolThreadHold&) = delete;

  void release();

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

}  // namespace velquin::testing
