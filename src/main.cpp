// The process entry: the audio self-test when asked for, else the application.
#include <string>
#include <vector>

#include "app/app.h"
#include "selfbench/audio_selfbench.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const velquin::LaunchOptions options = velquin::parse_launch_options(args);
  if (options.audio_selfbench) return velquin::selfbench::run_audio_selfbench(options.selfbench);
  velquin::run_app(options);
}
