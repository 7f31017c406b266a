/*
 * Checks that Locked lets one thread at a time at its value, and that an exception leaving a
 * locked section poisons it without hiding the value.
 */
#include "util/locked.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace velquin {
namespace {

TEST(Locked, ExceptionLeavingALockedSectionPoisonsIt) {
  Locked<int> cell(1);
  EXPECT_TRUE(cell.lock().healthy());
  try {
    // Destroyed by the unwinding before the handler runs, so the poisoning already shows after the
    // catch.
    auto guard = cell.lock();
    *guard = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(cell.poisoned());
  auto guard = cell.lock();
  EXPECT_FALSE(guard.healthy());
  EXPECT_EQ(*guard, 2) << "the half-updated value stays reachable";
}

TEST(Locked, LockTakenWhileUnwindingFromElsewhereDoesNotPoison) {
  // A guard created during stack unwinding must compare against the
  // exceptions in flight at its own creation.
  Locked<int> cell(0);
  struct Cleanup {
    Locked<int>& cell;
    ~Cleanup() {
      auto guard = cell.lock();
      *guard += 1;
    }
  };
  try {
    // Its destructor runs while "unrelated" is in flight, so its guard sees one exception both
    // when created and when destroyed.
    Cleanup cleanup{cell};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cell.poisoned());
  EXPECT_EQ(*cell.lock(), 1);
}

TEST(Locked, SerialisesWriters) {
  Locked<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the statement, so the read and the write share
      // one lock and no increment is lost.
      for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

}  // namespace
}  // namespace velquin
