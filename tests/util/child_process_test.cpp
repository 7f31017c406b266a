/*
 * Runs real programs through run_process and checks what comes back: exit code, captured output
 * and error output, or an error naming a program that could not be started.
 */
#include "util/child_process.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

TEST(ChildProcess, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // printf repeats its format until the arguments run out, so each of the three comes back
  // followed by a bar.
  auto result = run_process("printf", {"%s|", "a b", "$(echo injected)", "; rm -rf /"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->standard_output, "a b|$(echo injected)|; rm -rf /|");
}

TEST(ChildProcess, CapturesBothStreamsExitCodeAndInput) {
  // The input is larger than a usual pipe holds, and cat writes while it reads. A caller that
  // wrote all of it before reading any output would block for good.
  auto result = run_process("sh", {"-c", "cat; echo oops >&2; exit 3"},
                            ProcessOptions{std::string(200000, 'x')});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->standard_output.size(), 200000u);
  EXPECT_EQ(result->standard_error, "oops\n");
}

TEST(ChildProcess, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  // `true` exits without reading, so writing 1 MiB meets a closed pipe, and the SIGPIPE this
  // raises ends a process by default.
  auto result = run_process("true", {}, ProcessOptions{std::string(1 << 20, 'x')});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto result = run_process("/nonexistent/velquin-tool", {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("/nonexistent/velquin-tool"), std::string::npos);
}

}  // namespace
}  // namespace velquin
