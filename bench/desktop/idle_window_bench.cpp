// An idle Velquin with its settings window on screen and its warm microphone
// stream open, against a bare WebKitGTK window measured over the same
// seconds: the CPU of each whole process tree (the UI process and WebKit's
// web and network processes) as a share of one core.
//
//   velquin_percent  the app's tree, settings window shown, stream warm;
//   bare_percent     one GTK window with one web view and a static page;
//   ratio            velquin_percent over bare_percent.
// Aim: velquin_percent under 1 % of one core.
//
// The microphone is a null source on a PulseAudio server of the bench's
// own; home and data folders are temporary, with setup marked complete so
// that the launch opens the settings window. Both programs are left alone
// for a few seconds after their windows are up, so that page loads and
// start-up work are not counted.
//
// Run under an X display (Xvfb is enough, as in CI):
//   tests/support/with_xvfb.sh build/bench/desktop/idle_window_bench [--seconds 60]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "isolated_dirs.h"
#include "launched_program.h"
#include "patience.h"
#include "process_tree.h"
#include "pulse_server.h"
#include "settings/config.h"
#include "x11_close.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kReady = "Velquin configurado com sucesso e ativo em segundo plano.";
constexpr const char* kSettingsTitle = "Velquin Settings";
constexpr const char* kBareTitle = "Bare WebKitGTK window";
constexpr auto kSettle = std::chrono::seconds(5);

// The X server announces nothing to a client that has not selected the
// window's events, and the window may not exist yet: asked again until it
// answers, within the patience bound.
bool await_window(const std::string& title, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (velquin::shell::testing::viewable_by_title(title)) return true;
    std::this_thread::yield();
  }
  return false;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "idle_window_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0) return fail("--seconds wants a positive number");
  if (!std::getenv("DISPLAY")) return fail("needs an X display (run it under Xvfb)");

  velquin::testing::IsolatedHome home;
  velquin::AppConfig config;
  config.onboarding_complete = true;
  std::filesystem::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "config.json") << velquin::config_file_text(config);
  velquin::testing::PulseServer pulse(
      "load-module module-null-source source_name=Microphone rate=48000 channels=1\n"
      "set-default-source Microphone\n");
  if (!pulse.failure().empty()) return fail("PulseAudio: " + pulse.failure());
  velquin::testing::ScopedEnv env;
  env.set("VELQUIN_LOG", "info");
  env.unset("VELQUIN_SIM_AUDIO");
  env.unset("VELQUIN_SIM_PERMISSIONS");

  const Clock::time_point deadline = Clock::now() + velquin::testing::patience();
  velquin::testing::LaunchedProgram app({VELQUIN_APP_PATH});
  velquin::testing::LaunchedProgram bare({VELQUIN_BARE_WINDOW_PATH, kBareTitle});
  if (app.pid() <= 0 || bare.pid() <= 0) return fail("could not start the two programs");
  if (!app.wait_for(kReady)) return fail("the app did not get ready:\n" + app.log());
  if (!await_window(kSettingsTitle, deadline)) return fail("the settings window did not come up");
  if (!await_window(kBareTitle, deadline)) return fail("the bare window did not come up");
  std::this_thread::sleep_for(kSettle);

  const auto app_before = velquin::bench::process_tree_cpu(app.pid());
  const auto bare_before = velquin::bench::process_tree_cpu(bare.pid());
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto app_after = velquin::bench::process_tree_cpu(app.pid());
  const auto bare_after = velquin::bench::process_tree_cpu(bare.pid());
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  auto report = [wall](const char* what, const auto& before, const auto& after) {
    double total = 0;
    std::string lines;
    for (const auto& [pid, cpu] : velquin::bench::cpu_used_between(before, after)) {
      total += cpu.cpu_seconds;
      char line[96];
      std::snprintf(line, sizeof line, "  %-18s pid %-7d %.2f %%\n", cpu.name.c_str(),
                    static_cast<int>(pid), 100.0 * cpu.cpu_seconds / wall);
      lines += line;
    }
    const double percent = 100.0 * total / wall;
    std::printf("%s_percent %.2f\n%s", what, percent, lines.c_str());
    return percent;
  };
  std::printf("idle for %.1f s\n", wall);
  const double app_percent = report("velquin", app_before, app_after);
  const double bare_percent = report("bare", bare_before, bare_after);
  if (bare_percent > 0) std::printf("ratio %.2f\n", app_percent / bare_percent);
  return 0;
}
