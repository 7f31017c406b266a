// Task commands on threads of their own: held tasks never hold back another
// task or the blocking pool, and every task call is answered.
#include "commands/command_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "runtime/blocking_pool.h"
#include "patience.h"

namespace velquin::commands {
namespace {

// Bounds only a wait gone wrong.
const auto kPatience = velquin::testing::patience();

// Counts tasks that have started; waits with a bound. Copies share the
// count, so a task that outlives a failed test touches nothing freed.
class Started {
 public:
  // Const, because the task lambdas capture their copy by value and are not mutable; the count
  // changes through the shared state.
  void one() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    ++state_->count;
    state_->changed.notify_all();
  }
  // Returns false when the bound runs out first. The test is `>=` under the lock, so starts that
  // came before the wait count as well and no wake-up can be missed.
  bool wait_for(std::size_t count) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, kPatience, [&] { return state_->count >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The answers of several calls, as they come; shared like Started.
class Answers {
 public:
  // The sink holds the shared state and not `this`, so it may run after the Answers object is
  // gone. `emplace` keeps the first outcome stored under a name, so each call in a test needs a
  // name of its own.
  shell::CommandReply reply(const std::string& name) const {
    return shell::CommandReply(name, [state = state_, name](shell::ReplyOutcome outcome) {
      std::lock_guard<std::mutex> guard(state->mutex);
      state->by_name.emplace(name, std::move(outcome));
      state->changed.notify_all();
    });
  }
  // The result of the timed wait is ignored because the lookup after it decides: a name still
  // missing gives `nullopt`, anything else a copy taken under the lock.
  std::optional<shell::ReplyOutcome> wait(const std::string& name) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, kPatience, [&] { return state_->by_name.contains(name); });
    auto found = state_->by_name.find(name);
    if (found == state_->by_name.end()) return std::nullopt;
    return found->second;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->by_name.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, shell::ReplyOutcome> by_name;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(CommandTasks, HeldTasksHoldBackNeitherOtherTasksNorThePool) {
  Answers answers;
  std::promise<void> release;
  // A shared future lets every held task wait on the one promise through its own copy. If an
  // assertion leaves the test early, destroying the unfulfilled promise also makes the future
  // ready, so the held tasks still end.
  std::shared_future<void> released = release.get_future().share();
  // More long tasks (downloads, say) than the blocking pool has threads.
  const std::size_t held = runtime::blocking_pool()->thread_count() + 1;
  Started started;
  for (std::size_t i = 0; i < held; ++i) {
    run_command_task(answers.reply("held-" + std::to_string(i)),
                     [started, released](shell::CommandReply& reply) {
                       // Counted before blocking, so the count says how many tasks are running at
                       // the same moment.
                       started.one();
                       released.wait();
                       reply.ok(nullptr);
                     });
  }
  ASSERT_TRUE(started.wait_for(held)) << "held tasks did not all run at once";

  run_command_task(answers.reply("quick"), [](shell::CommandReply& reply) { reply.ok("done"); });
  const auto quick = answers.wait("quick");
  ASSERT_TRUE(quick) << "a task waited for the held ones";
  EXPECT_EQ(quick->payload, "\"done\"");

  // The promise is shared with the completion callback, which can then still set it if the test
  // has already returned from a failed assertion.
  auto pooled = std::make_shared<std::promise<int>>();
  auto transcription = pooled->get_future();
  runtime::blocking_pool()->spawn<int>([] { return 7; }, [pooled](runtime::TaskResult<int> outcome) {
    // An outcome without a value becomes 0, so a failed pool job shows as a mismatch with 7
    // instead of a future that is never set.
    pooled->set_value(outcome.value.value_or(0));
  });
  // The bounded wait comes first because `get()` alone would block without limit.
  ASSERT_EQ(transcription.wait_for(kPatience), std::future_status::ready)
      << "the blocking pool waited for the held tasks";
  EXPECT_EQ(transcription.get(), 7);
  // Only `quick` has answered, which proves the held tasks were still blocked while the other task
  // and the pool job finished. The pool job does not report to `answers`.
  EXPECT_EQ(answers.count(), 1u);

  release.set_value();
  for (std::size_t i = 0; i < held; ++i) {
    EXPECT_TRUE(answers.wait("held-" + std::to_string(i)));
  }
}

// Covers the two ways a body can end without replying: by an exception, whose text becomes the
// failure payload unchanged, and by simply returning, which yields a failure naming the command.
TEST(CommandTasks, EveryTaskCallIsAnswered) {
  Answers answers;
  run_command_task(answers.reply("throws"), [](shell::CommandReply&) {
    throw std::runtime_error("Falha na varredura de modelos: disco sumiu");
  });
  run_command_task(answers.reply("silent"), [](shell::CommandReply&) {});
  const auto thrown = answers.wait("throws");
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(thrown->ok);
  EXPECT_EQ(thrown->payload, "Falha na varredura de modelos: disco sumiu");
  const auto silent = answers.wait("silent");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->ok);
  EXPECT_EQ(silent->payload, "Command silent did not reply");
}

}  // namespace
}  // namespace velquin::commands
