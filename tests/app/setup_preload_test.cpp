// The setup step, in process with the real shell under Xvfb: a launch that
// needs no first-run setup loads its final model ahead of the first
// dictation; a first run does not.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "catalog/data_dirs.h"
#include "hotkey/hotkey_listener.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "patience.h"
#include "pool_drain.h"
#include "runtime/blocking_pool.h"
#include "test_files.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

// Launches with the setup finished or not and reports whether the final
// slot holds the installed model once the setup step and the tasks it
// queued are done.
bool preloaded_after_setup(bool onboarding_complete) {
  testing::IsolatedHome home;
  testing::ScopedEnv env;
  env.set("VELQUIN_LOG", "info");
  env.set("VELQUIN_SIM_PERMISSIONS", "microphone:granted");
  testing::write_file(home.data_dir() / "config.json",
                      std::string(R"({"language": "pt", "mode": "toggle", "shortcut": "F8",)") +
                          R"("auto_paste": true, "show_overlay": true, "onboarding_complete": )" +
                          (onboarding_complete ? "true}" : "false}"));
  testing::make_whisper_model(models_dir() / "ggml-base.bin");
  testing::LogCapture logs(spdlog::level::info);

  bool preloaded = false;
  std::weak_ptr<AppHandle> handle;
  {
    App app = build_app(LaunchOptions{});
    handle = app.handle;
    EXPECT_EQ(app.setup_needed, !onboarding_complete);
    std::thread watcher([&] {
      const std::string ready = logs.await_line(spdlog::level::info, "velquin_lib",
                                                "Velquin configurado com sucesso");
      EXPECT_FALSE(ready.empty()) << "the setup step did not finish";
      EXPECT_FALSE(logs.await_line(spdlog::level::info, "velquin_lib::hotkey",
                                   "EventTap de atalho registrado no runloop.")
                       .empty());
      EXPECT_TRUE(testing::drain(*runtime::blocking_pool()));
      preloaded = app.state->engine.final_slot->lock()->has_value();
      app.shell->quit(0);
    });
    app.shell->run();
    watcher.join();
  }
  // The key listener's thread outlives the app with its handle, whose timers
  // would still run the start-up update check, maybe as the process ends.
  // Ended, it lets the handle and its timers go.
  if (std::shared_ptr<platform::RunLoop> listening = listener_run_loop()) listening->stop();
  const auto deadline = std::chrono::steady_clock::now() + testing::patience();
  while (!handle.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(handle.expired()) << "something still holds the app's handle";
  // A check the timers started before they went must end inside the test.
  EXPECT_TRUE(testing::drain(*runtime::blocking_pool()));
  return preloaded;
}

TEST(SetupStep, ALaunchWithoutSetupPreloadsTheModel) { EXPECT_TRUE(preloaded_after_setup(true)); }

TEST(SetupStep, AFirstRunPreloadsNothing) { EXPECT_FALSE(preloaded_after_setup(false)); }

}  // namespace
}  // namespace velquin
