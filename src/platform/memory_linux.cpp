/*
 * Asks the system afresh on each call, keeping no results, and joins the online count, affinity
 * mask and cgroup quota into the usable count.
 */
#include <unistd.h>

#include <string>

#include "platform/memory.h"
#include "platform/usable_processors.h"
#include "util/file_read.h"

namespace velquin::platform {

namespace {

class LinuxMemoryInfo final : public MemoryInfo {
 public:
  std::optional<std::uint64_t> total_memory_bytes() const override {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // Both factors are widened first, so a 32-bit long cannot overflow: 1048576 pages of 4096
    // bytes give 4294967296.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }

  unsigned online_processors() const override {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // An unchecked cast would turn sysconf's -1 into a huge processor count.
    return count > 0 ? static_cast<unsigned>(count) : 0;
  }

  unsigned usable_processors() const override {
    // If this read fails, the quota goes in as 0 and the other two counts still apply.
    const Result<std::string> membership = read_regular_file("/proc/self/cgroup", kMembershipBytes);
    return platform::usable_processors(
        online_processors(), affinity_processors(),
        membership ? cgroup_quota_processors("/sys/fs/cgroup", *membership) : 0);
  }

 private:
  // One line per cgroup hierarchy the process belongs to.
  static constexpr std::size_t kMembershipBytes = 65536;
};

}  // namespace

MemoryInfo& linux_memory_info() {
  static LinuxMemoryInfo info;
  return info;
}

}  // namespace velquin::platform
