// The entry of every test program: the environment every test expects, then
// GoogleTest.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/whisper_runs.h"
#include "pool_drain.h"
#include "runtime/blocking_pool.h"

int main(int argc, char** argv) {
  // Before any test starts a thread: see prepare_whisper_runtime.
  velquin::prepare_whisper_runtime();
  // A failed ggml assertion would otherwise start a debugger.
  ::setenv("GGML_NO_BACKTRACE", "1", 0);
  // Fixture generators run with Debian's python3, which has numpy and onnx.
  ::setenv("VELQUIN_TEST_PYTHON", VELQUIN_TEST_PYTHON_PATH, 0);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Work a test left on the process's pool (the start-up update check of an
  // app run in process, say) ends before the static destructors take the
  // log registry from under it.
  velquin::testing::drain(*velquin::runtime::blocking_pool());
  return status;
}
