#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "util/child_process.h"

namespace velquin::testing {

namespace {

std::string python() {
  if (const char* configured = std::getenv("VELQUIN_TEST_PYTHON"); configured && *configured) {
    return configured;
  }
  return VELQUIN_FIXTURE_PYTHON;
}

}  // namespace

std::filesystem::path make_whisper_model(const std::filesystem::path& path,
                                         const WhisperFixture& fixture) {
  std::filesystem::create_directories(path.parent_path());
  auto result = run_process(python(), {VELQUIN_WHISPER_FIXTURE_SCRIPT, path.string(), "--phrase",
                                        fixture.phrase, "--language", fixture.language,
                                        "--variant", fixture.variant});
  if (!result || result->exit_code != 0) {
    throw std::runtime_error("model generator failed: " +
                             (result ? result->standard_error : result.error()));
  }
  return path;
}

void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);
}

}  // namespace velquin::testing
