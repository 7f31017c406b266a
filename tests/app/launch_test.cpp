// The real executable, started without a display: start-up runs up to the
// shell, which cannot start, so the process ends and its output can be read.
#include <gtest/gtest.h>

#include "isolated_dirs.h"
#include "util/child_process.h"

namespace velquin {
namespace {

ProcessOutput launch_without_display(const std::vector<std::string>& environment) {
  testing::TempDir data;
  std::vector<std::string> args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "VELQUIN_LOG",
                                   "VELQUIN_DATA_DIR=" + data.path().string()};
  args.insert(args.end(), environment.begin(), environment.end());
  args.push_back(VELQUIN_APP_PATH);
  auto result = run_process("env", args);
  EXPECT_TRUE(result) << result.error();
  return result ? *result : ProcessOutput{};
}

TEST(Launch, WithoutAnX11SessionTheApplicationEndsSayingWhy) {
  ProcessOutput output = launch_without_display({});
  EXPECT_EQ(output.exit_code, 101);
  EXPECT_NE(output.standard_error.find("Erro ao construir a aplicação Velquin: "), std::string::npos)
      << output.standard_error;
  EXPECT_NE(output.standard_error.find("DISPLAY"), std::string::npos) << output.standard_error;
}

TEST(Launch, InfoLinesAppearOnlyWhenTheFilterAsksForThem) {
  const std::string line = "Iniciando Velquin...";
  EXPECT_EQ(launch_without_display({}).standard_error.find(line), std::string::npos);
  EXPECT_NE(launch_without_display({"VELQUIN_LOG=info"}).standard_error.find(line),
            std::string::npos);
  EXPECT_NE(launch_without_display({"VELQUIN_LOG=velquin_lib=info"}).standard_error.find(line),
            std::string::npos);
  EXPECT_EQ(launch_without_display({"VELQUIN_LOG=velquin_lib::audio=info"}).standard_error.find(line),
            std::string::npos);
}

}  // namespace
}  // namespace velquin
