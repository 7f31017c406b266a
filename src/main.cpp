// The process entry: hands the arguments to the application start-up.
#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return velquin::run_app(velquin::parse_launch_options(args));
}
