// The self-test through the real executable, on a simulated microphone that
// plays a tone in real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "isolated_dirs.h"
#include "test_files.h"
#include "util/child_process.h"

namespace velquin::selfbench {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using velquin::testing::read_file;
using velquin::testing::TempDir;
using velquin::testing::write_file;

// The file name expected inside the directory given as TMPDIR. The tests build the report's path
// from it instead of reading it from the program's output.
constexpr const char* kReportName = "velquin-audio-selfbench.txt";
// A duration as digits, an optional fraction that must not end in zero, and a unit: "1.2s" and
// "15ms" match, "1.20s" does not. Both groups are non-capturing, so a larger pattern can embed
// this one without shifting the numbers of its own groups.
constexpr const char* kDuration = R"([0-9]+(?:\.[0-9]*[1-9])?(?:ns|µs|ms|s))";
constexpr const char* kToneDevice =
    R"({"id": 41, "name": "Built-in Microphone", "transport": "bltn", "rate": 48000,
        "channels": 1, "format": "f32", "source": {"tone": 440, "amplitude": 0.5}})";

// A line break at the very end of the text adds no empty line here, so the line counts checked
// below are the same with or without one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Whether `lines` appear in `text` in this order, each as a whole line.
bool has_lines_in_order(const std::string& text, const std::vector<std::string>& lines) {
  const std::vector<std::string> all = lines_of(text);
  auto at = all.begin();
  for (const std::string& line : lines) {
    // The search resumes after the previous match, so a line listed twice must occur twice. Other
    // lines may stand in between, which lets the program's own log be mixed with the report.
    at = std::find(at, all.end(), line);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

// Gives each test its own home, temporary directory and device table. A test writes the table with
// use_device, starts the program with run, then reads report_ and the captured standard error.
class SelfBenchRun : public ::testing::Test {
 protected:
  // A device table with `device` as the only, default, microphone.
  void use_device(const std::string& device) {
    // The default is fixed at 41, so the device text passed in has to carry that id.
    write_file(table_, R"({"default": 41, "devices": [)" + device + "]}");
  }

  // Runs the application under `timeout` and `env` and returns its exit code and output. The two
  // wrappers take their arguments first, so the order of the list matters: limits, variables to
  // unset, variables to set, program, program options.
  ProcessOutput run(const fs::path& tmpdir, const std::vector<std::string>& options) {
    // A run that hangs fails here instead of holding the suite up.
    std::vector<std::string> args = {"--kill-after=5", "60", "env",
                                     "-u", "VELQUIN_LOG", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "VELQUIN_LOG_STYLE=never",
                                     "HOME=" + (home_.path() / "home").string(),
                                     "VELQUIN_DATA_DIR=" + (home_.path() / "data").string(),
                                     "VELQUIN_SIM_AUDIO=" + table_.string(),
                                     "TMPDIR=" + tmpdir.string()};
    // env treats the first argument that is neither an option nor an assignment as the command, so
    // the program's path has to follow all the assignments.
    args.push_back(VELQUIN_APP_PATH);
    args.push_back("--audio-selfbench");
    args.insert(args.end(), options.begin(), options.end());
    auto output = run_process("timeout", args);
    EXPECT_TRUE(output) << output.error();
    // If the process could not be run, the failure is already recorded above and an empty result
    // is returned, so the caller's own checks still have an object to read.
    return output ? *output : ProcessOutput{};
  }

  TempDir home_;
  TempDir tmp_;
  // Members are initialised in the order they are declared, so both paths must stay below the
  // directories they are built from.
  const fs::path table_ = home_.path() / "devices.json";
  const fs::path report_ = tmp_.path() / kReportName;
};

TEST_F(SelfBenchRun, ReportsEachRecordingToTheFileAndStandardError) {
  use_device(kToneDevice);
  // Left by an earlier, longer run: the new report replaces all of it.
  write_file(report_, std::string(4096, 'x') + "\n");
  const ProcessOutput output = run(tmp_.path(), {});
  ASSERT_EQ(output.exit_code, 0) << output.standard_error;

  const std::vector<std::string> lines = lines_of(read_file(report_));
  // Nine lines: two for the warm-up, five for the default rounds and two to close. The ASSERT
  // guards the fixed indexes used below.
  ASSERT_EQ(lines.size(), 9u) << read_file(report_);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("SELF-BENCH: warm_up despachado em ") + kDuration)))
      << lines[0];
  // The warm-up pause is 1.2 s, so its line is in seconds.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(SELF-BENCH: warm-up concluído em [0-9]+(\.[0-9]*[1-9])?s)")))
      << lines[1];
  // Group 1 is the round's number, group 2 the sample count and group 3 the length in
  // milliseconds.
  const std::regex round(std::string("SELF-BENCH round ([0-9]+): start→ready=") + kDuration +
                         " stop→samples=" + kDuration + " cycle_total=" + kDuration +
                         R"( samples=([0-9]+) \(([0-9]+\.[0-9]) ms de áudio @16 kHz mono\))");
  for (std::size_t n = 0; n < 5; ++n) {
    const std::string& line = lines[2 + n];
    std::smatch match;
    // This stops the test on a mismatch, because the groups read below are filled by a successful
    // match.
    ASSERT_TRUE(std::regex_match(line, match, round)) << line;
    EXPECT_EQ(match[1].str(), std::to_string(n));
    const unsigned long samples = std::stoul(match[2].str());
    EXPECT_GT(samples, 0u) << line;
    char milliseconds[32];
    // Works out the printed length again from the printed count: 3200 samples give 3200 / 16000 *
    // 1000 = 200.0. The sum is done in float and widened afterwards, so the expected text carries
    // single-precision rounding.
    std::snprintf(milliseconds, sizeof milliseconds, "%.1f",
                  static_cast<double>(static_cast<float>(samples) / 16000.0f * 1000.0f));
    EXPECT_EQ(match[3].str(), milliseconds) << line;
  }
  EXPECT_EQ(lines[7], "SELF-BENCH: concluído com 5 rodadas");
  EXPECT_EQ(lines[8], "SELF-BENCH: relatório em " + report_.string());

  // The lines read from the report must also stand on standard error in the same order.
  EXPECT_TRUE(has_lines_in_order(output.standard_error, lines)) << output.standard_error;
  // The worker's own lines go to standard error only.
  EXPECT_THAT(output.standard_error, HasSubstr("audio: warm-up stream pré-aberto em "));
  EXPECT_THAT(read_file(report_), Not(HasSubstr("audio: ")));
}

TEST_F(SelfBenchRun, MakesTheRecordingsAskedForOfTheLengthAskedFor) {
  use_device(kToneDevice);
  // Zero rounds must still give a complete report, and a capture of 0 ms must still count as a
  // round. Both cases share report_, so the second run has to replace what the first one wrote.
  const struct {
    std::vector<std::string> options;
    std::size_t rounds;
  } cases[] = {
      {{"--rounds", "0"}, 0},
      {{"--rounds", "+2", "--capture-ms", "0"}, 2},
  };
  for (const auto& c : cases) {
    const ProcessOutput output = run(tmp_.path(), c.options);
    ASSERT_EQ(output.exit_code, 0) << output.standard_error;
    const std::vector<std::string> lines = lines_of(read_file(report_));
    // Four lines surround the rounds, so 0 rounds give 4 lines and 2 rounds give 6.
    ASSERT_EQ(lines.size(), 4 + c.rounds) << read_file(report_);
    for (std::size_t n = 0; n < c.rounds; ++n) {
      EXPECT_THAT(lines[2 + n], HasSubstr("SELF-BENCH round " + std::to_string(n) + ": "));
    }
    // The closing line follows the last round: index 2 with no rounds, index 4 with two.
    EXPECT_EQ(lines[2 + c.rounds], "SELF-BENCH: concluído com " + std::to_string(c.rounds) + " rodadas");
  }
}

TEST_F(SelfBenchRun, ARecordingThatCannotStartEndsTheTestWithTheReason) {
  // The microphone is listed like a working one, but its simulated start fails with -50.
  use_device(R"({"id": 41, "rate": 48000, "channels": 1, "format": "f32",
                 "source": {"tone": 440}, "fail": {"start": -50}})");
  const ProcessOutput output = run(tmp_.path(), {"--rounds", "3"});
  EXPECT_NE(output.exit_code, 0);
  EXPECT_THAT(output.standard_error,
              HasSubstr("iniciar gravação no self-bench: Não consegui abrir o microfone. Verifique o "
                        "dispositivo de entrada."));
  const std::vector<std::string> lines = lines_of(read_file(report_));
  // The report holds the two warm-up lines and stops there, though three rounds were asked for:
  // the failure ends the run before any round or closing line.
  ASSERT_EQ(lines.size(), 2u) << read_file(report_);
  EXPECT_THAT(lines[1], HasSubstr("SELF-BENCH: warm-up concluído em "));
  EXPECT_THAT(output.standard_error, Not(HasSubstr("SELF-BENCH round")));
  EXPECT_THAT(output.standard_error, Not(HasSubstr("SELF-BENCH: concluído")));
}

// What another user may have left at the report's name, or a temporary
// directory that is not there: the test runs on and its lines still go to
// standard error, but nothing is written at that name.
TEST_F(SelfBenchRun, NeverWritesThroughWhatItFindsAtTheReportsName) {
  use_device(kToneDevice);
  const std::string foreign = "someone else's file\n";
  const fs::path target = home_.path() / "target.txt";
  const fs::path missing_dir = tmp_.path() / "missing";
  // In each case `plant` sets up the obstacle, `message` is the reason expected in the log and
  // `check` looks at what is left after the run. The lambdas refer to locals of this test, which
  // outlive the loop.
  const struct {
    const char* name;
    fs::path tmpdir;
    std::function<void()> plant;
    std::string message;
    std::function<void()> check;
  } cases[] = {
      {"missing temporary directory", missing_dir, [] {},
       "a pasta " + missing_dir.string() + " não existe",
       [&] { EXPECT_FALSE(fs::exists(missing_dir)); }},
      {"link to a file", tmp_.path(),
       [&] {
         write_file(target, foreign);
         fs::create_symlink(target, report_);
       },
       "é um link simbólico",
       [&] {
         EXPECT_EQ(read_file(target), foreign);
         EXPECT_TRUE(fs::is_symlink(report_));
       }},
      {"link to nothing yet", tmp_.path(), [&] { fs::create_symlink(target, report_); },
       "é um link simbólico", [&] { EXPECT_FALSE(fs::exists(target)); }},
      {"FIFO", tmp_.path(), [&] { ASSERT_EQ(::mkfifo(report_.c_str(), 0666), 0); },
       "não é um arquivo comum", [&] { EXPECT_TRUE(fs::is_fifo(report_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. Removing a symbolic link removes the link and not its
    // target, so the target needs a removal of its own; the case of a link to nothing relies on it
    // being absent.
    fs::remove(report_);
    fs::remove(target);
    c.plant();
    // Built from the case's own directory, since in the first case it differs from report_.
    const fs::path path = c.tmpdir / kReportName;
    const ProcessOutput output = run(c.tmpdir, {"--rounds", "0"});
    // A report that cannot be written is logged but does not make the run fail.
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    EXPECT_THAT(output.standard_error, HasSubstr("relatório não gravado em " + path.string() + ": " + c.message));
    EXPECT_THAT(output.standard_error, HasSubstr("SELF-BENCH: concluído com 0 rodadas\n"));
    EXPECT_THAT(output.standard_error, HasSubstr("SELF-BENCH: relatório em " + path.string() + "\n"));
    c.check();
  }
}

TEST_F(SelfBenchRun, NeverWritesThroughAFileOwnedByAnotherUser) {
  constexpr uid_t kNobody = 65534;
  use_device(kToneDevice);
  const std::string foreign = "someone else's report\n";
  write_file(report_, foreign);
  // Giving a file to another user needs privileges, so without them the test is skipped instead of
  // failing. The expected message below spells out the same uid, 65534, and must change together
  // with kNobody.
  if (::chown(report_.c_str(), kNobody, kNobody) != 0) GTEST_SKIP() << "needs root to give a file away";
  const ProcessOutput output = run(tmp_.path(), {"--rounds", "0"});
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_THAT(output.standard_error,
              HasSubstr("relatório não gravado em " + report_.string() + ": pertence a outro usuário (uid 65534)"));
  EXPECT_THAT(output.standard_error, HasSubstr("SELF-BENCH: concluído com 0 rodadas\n"));
  // The old content must survive whole, so the program may neither truncate the file nor append to
  // it.
  EXPECT_EQ(read_file(report_), foreign);
}

}  // namespace
}  // namespace velquin::selfbench
