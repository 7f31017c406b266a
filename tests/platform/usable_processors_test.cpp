#include "platform/usable_processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <thread>

#include "platform/memory.h"

namespace velquin::platform {
namespace {

const std::filesystem::path kCgroups = std::filesystem::path(VELQUIN_SOURCE_DIR) / "tests/platform/fixtures/cgroup";

TEST(CgroupQuota, WholeProcessorsOfTheSmallestQuotaThatApplies) {
  const struct {
    const char* membership;
    unsigned processors;
  } cases[] = {
      {"0::/\n", 0},                                   // "max": no quota
      {"0::/app.slice\n", 3},                          // 2.5 processors' worth, rounded up
      {"0::/app.slice/velquin.scope\n", 3},            // no quota of its own, its parent's holds
      {"0::/tiny\n", 1},                               // a twentieth of one is still one
      {"0::/malformed\n", 0},
      {"0::/no-such-group\n", 0},
      {"4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n", 4},  // cgroup v1
      {"4:cpu,cpuacct:/unlimited\n", 0},               // v1's -1
      {"3:cpuset:/docker/abc\n", 0},                   // a processor set is not a quota
      {"4:cpu,cpuacct:/docker/abc\n0::/app.slice", 3}, // both kinds: the smaller
      {"", 0},
      {"not a cgroup line", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.membership);
    EXPECT_EQ(cgroup_quota_processors(kCgroups, c.membership), c.processors);
  }
}

TEST(UsableProcessors, TheSmallestCountThatIsKnown) {
  const struct {
    unsigned online, affinity, quota, usable;
  } cases[] = {
      {16, 16, 0, 16}, {16, 4, 0, 4}, {16, 16, 3, 3}, {16, 4, 3, 3},
      {16, 2, 3, 2},   {16, 0, 0, 16}, {0, 2, 0, 2},  {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.online << " " << c.affinity << " " << c.quota);
    EXPECT_EQ(usable_processors(c.online, c.affinity, c.quota), c.usable);
  }
}

// A thread pinned to one processor, as `taskset -c` pins a program: the
// machine's processors are all still online, but only one is ours.
TEST(UsableProcessors, FollowTheAffinityMaskRatherThanTheProcessorsOnline) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this machine lets the tests use one processor only";
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;

  const auto pinned = std::async(std::launch::async, [first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return std::pair<unsigned, unsigned>{0, 0};
    return std::pair{affinity_processors(), linux_memory_info().usable_processors()};
  }).get();
  EXPECT_EQ(pinned.first, 1u);
  EXPECT_EQ(pinned.second, 1u);
  EXPECT_GE(linux_memory_info().online_processors(), 2u);
  EXPECT_EQ(affinity_processors(), static_cast<unsigned>(CPU_COUNT(&allowed)));
}

}  // namespace
}  // namespace velquin::platform
