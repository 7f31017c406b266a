#include "platform/usable_processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/file_read.h"
#include "util/text.h"

namespace velquin::platform {

namespace {

// Far more than any machine has; a larger mask is not looked for.
constexpr int kMostProcessors = 1 << 16;
// cgroup control files hold one short line.
constexpr std::size_t kControlFileBytes = 4096;

std::optional<std::int64_t> parse_count(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> control_file(const std::filesystem::path& path) {
  Result<std::string> content = read_regular_file(path, kControlFileBytes);
  if (!content) return std::nullopt;
  return std::string(text::trim(*content));
}

// A quota of `quota` µs in every `period` µs keeps at most ⌈quota / period⌉
// processors busy; a quota of none or a malformed one gives 0.
unsigned quota_processors(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return 0;
  const std::int64_t whole = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<std::int64_t>(whole, 1, kMostProcessors));
}

// cgroup v2: "max 100000" for no quota, "<quota> <period>" otherwise.
unsigned v2_quota(const std::filesystem::path& folder) {
  const auto line = control_file(folder / "cpu.max");
  if (!line) return 0;
  const std::size_t space = line->find(' ');
  if (space == std::string::npos) return 0;
  return quota_processors(parse_count(std::string_view(*line).substr(0, space)),
                          parse_count(text::trim(std::string_view(*line).substr(space + 1))));
}

// cgroup v1: a quota of -1 means none.
unsigned v1_quota(const std::filesystem::path& folder) {
  const auto quota = control_file(folder / "cpu.cfs_quota_us");
  const auto period = control_file(folder / "cpu.cfs_period_us");
  if (!quota || !period) return 0;
  return quota_processors(parse_count(*quota), parse_count(*period));
}

bool names_cpu_controller(std::string_view controllers) {
  for (std::string_view rest = controllers; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void keep_smallest(unsigned& smallest, unsigned count) {
  if (count != 0 && (smallest == 0 || count < smallest)) smallest = count;
}

// The quota of `group` (an absolute cgroup path) and of every ancestor, since
// a parent's quota holds for all of its children.
unsigned smallest_along(const std::filesystem::path& mount, std::string_view group,
                        unsigned (*quota_of)(const std::filesystem::path&)) {
  unsigned smallest = 0;
  std::filesystem::path relative = std::filesystem::path(std::string(group)).relative_path();
  for (;;) {
    keep_smallest(smallest, quota_of(mount / relative));
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return smallest;
}

}  // namespace

unsigned affinity_processors() {
  for (int processors = 1024; processors <= kMostProcessors; processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, set);
    const int read = ::sched_getaffinity(0, size, set);
    const int count = read == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool too_small = read != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (read == 0) return static_cast<unsigned>(count);
    if (!too_small) return 0;
  }
  return 0;
}

unsigned cgroup_quota_processors(const std::filesystem::path& cgroup_root, std::string_view membership) {
  unsigned smallest = 0;
  // Lines of "<id>:<controllers>:<path>"; cgroup v2's is "0::<path>".
  while (!membership.empty()) {
    const std::size_t end = membership.find('\n');
    const std::string_view line = membership.substr(0, end);
    membership.remove_prefix(end == std::string_view::npos ? membership.size() : end + 1);
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (controllers.empty()) {
      keep_smallest(smallest, smallest_along(cgroup_root, group, v2_quota));
    } else if (names_cpu_controller(controllers)) {
      keep_smallest(smallest, smallest_along(cgroup_root / std::string(controllers), group, v1_quota));
    }
  }
  return smallest;
}

unsigned usable_processors(unsigned online, unsigned affinity, unsigned quota) {
  unsigned smallest = 0;
  keep_smallest(smallest, online);
  keep_smallest(smallest, affinity);
  keep_smallest(smallest, quota);
  return smallest;
}

}  // namespace velquin::platform
