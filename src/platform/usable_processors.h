#pragma once
// How many processors this process may keep busy at once. Inside a processor
// set (taskset, a container's cpuset) or under a CPU quota (a container's CPU
// limit, a systemd slice), more threads than that only take turns on the
// same processors, so every thread count follows this rather than the
// processors online.
//
// Threading: every function may be called from any thread; they only read
// the calling thread's affinity and the files named.

#include <filesystem>
#include <string_view>

namespace velquin::platform {

// Processors in the calling thread's affinity mask (a new thread inherits
// the mask of the thread that made it); 0 when it cannot be read.
unsigned affinity_processors();

// The CPU quota of the cgroups named in `membership` (the text of
// /proc/self/cgroup) and of their ancestors, under `cgroup_root` (where the
// cgroup file systems are mounted, /sys/fs/cgroup): cgroup v2's cpu.max
// ("max <period>" or "<quota> <period>") and cgroup v1's cpu.cfs_quota_us
// over cpu.cfs_period_us, as whole processors rounded up, at least 1, the
// smallest that applies; 0 when no quota is set or none can be read.
unsigned cgroup_quota_processors(const std::filesystem::path& cgroup_root, std::string_view membership);

// The smallest of the counts that are known (not 0): the processors online,
// those of the affinity mask and those of the quota; 0 when none is.
unsigned usable_processors(unsigned online, unsigned affinity, unsigned quota);

}  // namespace velquin::platform
