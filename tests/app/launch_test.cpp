// The real executable, started without a display: start-up runs up to the
// shell, which cannot start, so the process ends and its output can be read.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/app.h"
#include "isolated_dirs.h"
#include "util/child_process.h"
#include "util/logging.h"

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

// Keeps its lines until flushed, as a buffered file sink would.
class HeldLines final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    held_ += "held: " + std::string(message.payload.data(), message.payload.size()) + "\n";
  }
  void flush_() override {
    std::fputs(held_.c_str(), stderr);
    held_.clear();
  }

 private:
  std::string held_;
};

// The audio worker may still be opening the microphone, logging, when a
// start-up fails, so the process must end without the static destructors
// (the log registry's among them) running under it. An exit handler
// registered first stands for them: ending through exit() would run it and
// change the status. What a sink still holds is written out first.
TEST(Launch, AFailedStartUpEndsAtOnceWithItsLogsWrittenOut) {
  testing::IsolatedHome home;
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.set("VELQUIN_LOG", "info");
  constexpr int kExitHandlersRan = 3;
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(kExitHandlersRan); });
        logging::add_sink(std::make_shared<HeldLines>());
        build_app(LaunchOptions{});
      },
      ::testing::ExitedWithCode(101), "held: Iniciando Velquin\\.\\.\\.");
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
