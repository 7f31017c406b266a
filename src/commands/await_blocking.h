#pragma once
// A task command's wait for work it hands to the blocking pool.
//
// Threading: blocks the calling thread (a task command's own) until the work
// has run or the pool gave it up; never call it on the main thread.

#include <functional>
#include <future>
#include <memory>

#include "runtime/blocking_pool.h"

namespace velquin::commands {

template <class T>
runtime::TaskResult<T> await_blocking(std::function<T()> work,
                                      runtime::BlockingPool& pool = *runtime::blocking_pool()) {
  auto outcome = std::make_shared<std::promise<runtime::TaskResult<T>>>();
  std::future<runtime::TaskResult<T>> result = outcome->get_future();
  pool.spawn<T>(std::move(work),
                [outcome](runtime::TaskResult<T> done) { outcome->set_value(std::move(done)); });
  return result.get();
}

}  // namespace velquin::commands
