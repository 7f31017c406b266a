#pragma once
// The CPU time a process and all its descendants have used, read from /proc
// (WebKit's web and network processes run as children of the UI process, or
// of the sandbox it starts them in).

#include <sys/types.h>

#include <map>
#include <string>

namespace velquin::bench {

struct ProcessCpu {
  std::string name;          // the kernel's short command name
  double cpu_seconds = 0;    // user + system time so far
};

// Every process of the tree rooted at `root` that is alive now, by pid.
std::map<pid_t, ProcessCpu> process_tree_cpu(pid_t root);

// What each process of the later reading used since the earlier one; a
// process that started in between counts from zero.
std::map<pid_t, ProcessCpu> cpu_used_between(const std::map<pid_t, ProcessCpu>& before,
                                             const std::map<pid_t, ProcessCpu>& after);

}  // namespace velquin::bench
