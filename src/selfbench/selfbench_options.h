#pragma once
// The audio self-test's options, read from the command line.

#include <cstdint>
#include <string>
#include <vector>

namespace velquin::selfbench {

struct SelfBenchOptions {
  std::uint32_t rounds = 5;
  std::uint64_t capture_ms = 200;
};

// "--rounds N" and "--capture-ms N", searched from the first argument (the
// program path included). Only an option's first occurrence counts, and its
// value is the very next argument: an optional "+" and ASCII digits within
// the type's range. A missing or bad value leaves the default, silently.
SelfBenchOptions parse_selfbench_options(const std::vector<std::string>& args);

}  // namespace velquin::selfbench
