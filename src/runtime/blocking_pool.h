#pragma once
// A pool of owned threads for blocking work (transcription, paste, copy), so
// the main thread and the timer thread never wait for it. Each task reports
// once, through its completion callback, with its value or with the task's
// own failure (it threw, or it was cancelled because the pool stopped first).
//
// Threading: `spawn` may be called from any thread, a pool thread included
// (a completion may start the next step). Work and its completion run on a
// pool thread, one task per thread at a time. Destruction stops the pool: the
// queued tasks are cancelled (their completions run on the destroying
// thread), the running ones finish, and the threads are joined, except when a task
// itself drops the last owner, in which case the threads finish on their own.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velquin::runtime {

// The outcome of one task: the work's value, or the task's own failure.
template <class T>
struct TaskResult {
  std::optional<T> value;
  // Set when `value` is empty: "task panicked: {}" or "task was cancelled".
  std::string error;

  bool ok() const { return value.has_value(); }
};

inline constexpr const char* kTaskCancelled = "task was cancelled";

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on a pool thread, then `done` with its outcome. An exception
  // escaping `done` is logged and dropped.
  template <class T>
  void spawn(std::function<T()> work, std::function<void(TaskResult<T>)> done) {
    auto shared_done = std::make_shared<std::function<void(TaskResult<T>)>>(std::move(done));
    submit(
        [work = std::move(work), shared_done] {
          TaskResult<T> result;
          try {
            result.value.emplace(work());
          } catch (const std::exception& error) {
            result.error = std::string("task panicked: ") + error.what();
          } catch (...) {
            result.error = "task panicked";
          }
          (*shared_done)(std::move(result));
        },
        [shared_done] {
          TaskResult<T> result;
          result.error = kTaskCancelled;
          (*shared_done)(std::move(result));
        });
  }

  std::size_t thread_count() const { return threads_.size(); }

 private:
  void submit(std::function<void()> run, std::function<void()> cancel);

  struct Core;
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

// The process's pool (four threads), made at first use and left running
// until the process ends.
std::shared_ptr<BlockingPool> blocking_pool();

}  // namespace velquin::runtime
