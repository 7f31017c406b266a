#pragma once
// The ground every speech-engine test stands on: an isolated home, simulated
// memory and processors, and model caches emptied before and after.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/data_dirs.h"
#include "isolated_dirs.h"
#include "platform/memory.h"

namespace velquin::testing {

class EngineTest : public ::testing::Test {
 protected:
  // `forced_tier` is the VELQUIN_TEST_DEVICE_TIER value, or none to judge the
  // tier from the simulated memory.
  EngineTest(std::uint64_t memory_bytes, unsigned processors,
             std::optional<std::string> forced_tier)
      : memory_(memory_bytes, processors), forced_tier_(std::move(forced_tier)) {}

  void SetUp() override {
    if (forced_tier_) {
      env_.set("VELQUIN_TEST_DEVICE_TIER", *forced_tier_);
    } else {
      env_.unset("VELQUIN_TEST_DEVICE_TIER");
    }
    platform::set_memory_info(&memory_);
    clear_is_downloaded_cache();
    clear_installed_cache();
  }
  void TearDown() override {
    platform::set_memory_info(nullptr);
    clear_is_downloaded_cache();
    clear_installed_cache();
  }

  IsolatedHome home_;
  ScopedEnv env_;
  platform::SimMemoryInfo memory_;

 private:
  std::optional<std::string> forced_tier_;
};

}  // namespace velquin::testing
