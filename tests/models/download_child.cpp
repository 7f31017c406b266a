// One model download in a process of its own, for the test that kills it
// part way: download_child <url> <filename>, with the data directory and
// the hub base from the environment.
#include <cstdio>

#include "models/model_download.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto installed = velquin::download_model_task({}, argv[1], argv[2]);
  std::puts(installed ? installed->c_str() : installed.error().c_str());
  return installed ? 0 : 1;
}
