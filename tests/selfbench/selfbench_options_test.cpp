/*
 * Checks two pure functions without starting the program: how command-line arguments become
 * self-bench options, and where the report file is placed. Both tests walk a table of inputs and
 * expected results, and add the input to the failure message so that a broken row can be found.
 * Arguments that cannot be used are expected to fall back to defaults instead of raising an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "selfbench/report_file.h"

namespace velquin::selfbench {
namespace {

TEST(SelfBenchOptions, ReadFromTheCommandLine) {
  // The defaults are 5 rounds and 200 ms, so those values in a row mean the argument was absent or
  // refused. The first occurrence of an option decides even when it is unusable: "x" followed by a
  // second "--rounds 3" still gives 5. Options are read at any position, including the first, and
  // without --audio-selfbench too.
  const struct {
    std::vector<std::string> args;
    bool selfbench;
    // The width sets the limit: 4294967295 is accepted, while 4294967296 no longer fits in 32 bits
    // and gives the default instead of wrapping to 0.
    std::uint32_t rounds;
    // With 64 bits the largest accepted value is 18446744073709551615, and one more falls back to
    // 200.
    std::uint64_t capture_ms;
  } cases[] = {
      {{"velquin"}, false, 5, 200},
      {{"velquin", "--audio-selfbench"}, true, 5, 200},
      {{"--audio-selfbench"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--automation"}, true, 5, 200},
      {{"velquin", "--automation", "--audio-selfbench", "--verbose"}, true, 5, 200},
      {{"velquin", "--audio-selfbench=1"}, false, 5, 200},
      {{"velquin", "--rounds", "3"}, false, 3, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "0"}, true, 0, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "-3"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "abc"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "+2"}, true, 2, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "007"}, true, 7, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "4294967295"}, true, 4294967295u, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "4294967296"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "+"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "++2"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", ""}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", " 2"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "2 "}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "0x10"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "1e3"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "\xd9\xa3"}, true, 5, 200},  // ARABIC-INDIC THREE
      {{"velquin", "--audio-selfbench", "--rounds", "2", "--rounds", "3"}, true, 2, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "x", "--rounds", "3"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--rounds", "--capture-ms", "50"}, true, 5, 50},
      {{"velquin", "--audio-selfbench", "--capture-ms", "0"}, true, 5, 0},
      {{"velquin", "--audio-selfbench", "--capture-ms", "18446744073709551615"},
       true, 5, 18446744073709551615u},
      {{"velquin", "--audio-selfbench", "--capture-ms", "18446744073709551616"}, true, 5, 200},
      {{"velquin", "--audio-selfbench", "--capture-ms", "-1"}, true, 5, 200},
      {{"velquin", "--capture-ms", "7", "--audio-selfbench", "--capture-ms", "9"}, true, 5, 7},
      {{"--rounds", "4", "--audio-selfbench"}, true, 4, 200},
  };
  for (const auto& c : cases) {
    std::string line;
    // The brackets make empty arguments and stray spaces visible in a failure message, as in
    // "[--rounds][ 2]".
    for (const std::string& arg : c.args) line += "[" + arg + "]";
    const LaunchOptions options = parse_launch_options(c.args);
    EXPECT_EQ(options.audio_selfbench, c.selfbench) << line;
    EXPECT_EQ(options.selfbench.rounds, c.rounds) << line;
    EXPECT_EQ(options.selfbench.capture_ms, c.capture_ms) << line;
  }
}

TEST(SelfBenchReport, LiesInTheTemporaryDirectory) {
  const struct {
    // Null stands for an unset variable. Unset and empty both lead to /tmp, and a trailing slash
    // must not be doubled in the result.
    const char* tmpdir;
    const char* path;
  } cases[] = {
      {nullptr, "/tmp/velquin-audio-selfbench.txt"},
      {"", "/tmp/velquin-audio-selfbench.txt"},
      {"/var/tmp/u", "/var/tmp/u/velquin-audio-selfbench.txt"},
      {"/var/tmp/u/", "/var/tmp/u/velquin-audio-selfbench.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_path(c.tmpdir).string(), c.path) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

}  // namespace
}  // namespace velquin::selfbench
