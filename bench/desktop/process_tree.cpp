/*
 * Takes a snapshot of the processes listed in /proc, then picks out one process tree from it by
 * following parent links downwards. Reading everything first means the walk works on one fixed map
 * and does not touch /proc again. Two such results, taken at different times, can be subtracted to
 * get the CPU time spent in between.
 */
#include "process_tree.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace velquin::bench {

namespace {

struct StatLine {
  pid_t pid = 0;
  pid_t parent = 0;
  ProcessCpu cpu;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... utime stime ..."; the name
// may hold spaces and parentheses, so the fields are read after the last ')'.
bool read_stat(const std::filesystem::path& file, StatLine& out) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return false;
  const auto open = text.find('(');
  // Searching from the end copes with a name that has its own parentheses: "7 (a (b) c) S 1" gives
  // the name "a (b) c".
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.pid = static_cast<pid_t>(std::stol(text.substr(0, open)));
  out.cpu.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  // After the name: state(0) ppid(1) ... utime(11) stime(12).
  if (values.size() < 13) return false;
  out.parent = static_cast<pid_t>(std::stol(values[1]));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Both fields count clock ticks, so 150 user and 50 system ticks at 100 ticks per second make
  // 2.0 seconds.
  out.cpu.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
  return true;
}

}  // namespace

std::map<pid_t, ProcessCpu> process_tree_cpu(pid_t root) {
  std::map<pid_t, StatLine> all;
  // With an error code, a /proc that can't be opened gives an empty loop and so an empty result,
  // not an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    StatLine line;
    // A process may end while it is read; it is simply left out.
    if (read_stat(entry.path() / "stat", line)) all[line.pid] = line;
  }
  std::map<pid_t, ProcessCpu> tree;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    auto found = all.find(pid);
    // Children are taken from the snapshot itself, so only the root can be missing here; the
    // result is then empty.
    if (found == all.end()) continue;
    tree[pid] = found->second.cpu;
    for (const auto& [child, line] : all) {
      if (line.parent == pid) pending.push_back(child);
    }
  }
  return tree;
}

std::map<pid_t, ProcessCpu> cpu_used_between(const std::map<pid_t, ProcessCpu>& before,
                                             const std::map<pid_t, ProcessCpu>& after) {
  // Starting from the later reading drops processes that ended in between.
  std::map<pid_t, ProcessCpu> used = after;
  for (auto& [pid, cpu] : used) {
    auto earlier = before.find(pid);
    if (earlier != before.end()) cpu.cpu_seconds -= earlier->second.cpu_seconds;
  }
  return used;
}

}  // namespace velquin::bench
