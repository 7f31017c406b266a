// The entry of every test program: the environment every test expects, then
// GoogleTest.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // A failed ggml assertion would otherwise start a debugger.
  ::setenv("GGML_NO_BACKTRACE", "1", 0);
  // Fixture generators run with Debian's python3, which has numpy and onnx.
  ::setenv("VELQUIN_TEST_PYTHON", VELQUIN_TEST_PYTHON_PATH, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
