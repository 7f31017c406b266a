// ONNX Runtime is linked and its C API runs a model: a generated one-node
// graph is loaded and evaluated.
#include <onnxruntime_c_api.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "isolated_dirs.h"

namespace {

// Turns a status of the C API into a test failure. Null means success; any other status belongs to
// the caller and must be released. FAIL returns only from this operator, so the test itself goes
// on after a failed check.
class OrtCheck {
 public:
  explicit OrtCheck(const OrtApi* api) : api_(api) {}
  void operator()(OrtStatus* status) const {
    if (!status) return;
    // The text belongs to the status, so it is copied before the release.
    std::string message = api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
    FAIL() << message;
  }

 private:
  const OrtApi* api_;
};

TEST(OnnxRuntime, LoadsAndRunsAGeneratedGraph) {
  velquin::testing::TempDir dir;
  const std::string model = (dir.path() / "add_one.onnx").string();
  const std::string command = std::string(std::getenv("VELQUIN_TEST_PYTHON")) + " " +
                              VELQUIN_ONNX_FIXTURE_SCRIPT + " " + model;
  // The script has to finish with exit code 0 before there is a model to load.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  // GetApi returns null when the library does not know the requested API version.
  ASSERT_NE(api, nullptr) << "the library is older than its headers";
  OrtCheck check(api);

  OrtEnv* env = nullptr;
  check(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "velquin-test", &env));
  OrtSessionOptions* options = nullptr;
  check(api->CreateSessionOptions(&options));
  OrtSession* session = nullptr;
  check(api->CreateSession(env, model.c_str(), options, &session));
  // Needed in addition to the check above, which does not stop the test.
  ASSERT_NE(session, nullptr);

  OrtMemoryInfo* memory = nullptr;
  check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  std::array<float, 3> input{1.0f, 2.5f, -1.0f};
  const std::array<int64_t, 1> shape{3};
  OrtValue* input_value = nullptr;
  // The tensor uses the array in place, so `input` must outlive input_value. The size is in bytes:
  // 3 floats are 12.
  check(api->CreateTensorWithDataAsOrtValue(memory, input.data(), sizeof input, shape.data(),
                                            shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                            &input_value));
  const char* input_names[] = {"x"};
  const char* output_names[] = {"y"};
  // Left null so that Run allocates the output, which the test then has to release.
  OrtValue* output_value = nullptr;
  check(api->Run(session, nullptr, input_names, &input_value, 1, output_names, 1, &output_value));
  float* output = nullptr;
  check(api->GetTensorMutableData(output_value, reinterpret_cast<void**>(&output)));
  // `output` points into output_value, so the values are read before the releases below.
  EXPECT_FLOAT_EQ(output[0], 2.0f);
  EXPECT_FLOAT_EQ(output[1], 3.5f);
  EXPECT_FLOAT_EQ(output[2], 0.0f);

  api->ReleaseValue(output_value);
  api->ReleaseValue(input_value);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}

}  // namespace
