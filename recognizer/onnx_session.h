#pragma once
// ONNX Runtime through its C interface: the process's one environment with
// the thread counts every session uses, sessions opened from model files,
// and the tensors that go into and come out of a run.
//
// Threading: execution_settings may be called from any thread (its cell has
// its own lock). A session, its inputs and its outputs are used by one
// thread at a time; the recognizer runs them under its slot lock.

#include <onnxruntime_c_api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recognizer/recognizer_error.h"
#include "util/result.h"

namespace velquin {

// The function table of the library, for the version of its headers. Only
// valid once execution_settings has succeeded, which checks the library
// offers it.
const OrtApi& ort_api();

// What every session of the process is built with.
struct ExecutionSettings {
  OrtEnv* env = nullptr;  // lives until the process ends
  int intra_op_threads = 4;
  int inter_op_threads = 1;
};

// The processors the process may use capped at 8; 4 when the count could
// not be read (negative) or is 0.
int intra_op_thread_count(long processors);

// The process's settings, made at the first call that gets this far: the
// environment (its log discarded, telemetry off) and the thread counts.
// Errors: "Falha ao iniciar o Parakeet: {}" with the runtime's message, after
// which the next call tries again, and "Parakeet indisponível." for a
// poisoned cell.
Result<ExecutionSettings> execution_settings();

struct OrtValueRelease {
  void operator()(OrtValue* value) const;
};
using OrtValuePtr = std::unique_ptr<OrtValue, OrtValueRelease>;

// One input of a run: a tensor over a buffer the caller keeps alive until
// the run returns.
struct TensorInput {
  const char* name;
  ONNXTensorElementDataType element_type;
  void* data;
  std::size_t bytes;
  std::vector<std::int64_t> shape;
};

template <class T>
struct TensorElement;
template <>
struct TensorElement<float> {
  static constexpr ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
};
template <>
struct TensorElement<std::int64_t> {
  static constexpr ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
};
template <>
struct TensorElement<std::int32_t> {
  static constexpr ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
};

template <class T, std::size_t Extent>
TensorInput tensor_input(const char* name, std::span<T, Extent> values,
                         std::vector<std::int64_t> shape) {
  return {name, TensorElement<T>::type, values.data(), values.size_bytes(), std::move(shape)};
}

// The elements of an output tensor (owned by the run's outputs) and its
// dimensions.
template <class T>
struct TensorView {
  std::span<const T> values;
  std::vector<std::int64_t> dims;
};

// "[1, 1024, 13]".
std::string shape_text(std::span<const std::int64_t> dims);

// The outputs of one run, by name.
class SessionOutputs {
 public:
  // The output of that name, or nullptr when the model has none.
  const OrtValue* find(std::string_view name) const;

  // The named output as a tensor of T. The detail of a failure names the
  // cause (no such output, another element type, a non-tensor value).
  template <class T>
  Result<TensorView<T>> tensor(std::string_view name) const;

 private:
  friend class OnnxSession;
  std::vector<std::string> names_;
  std::vector<OrtValuePtr> values_;
};

// One open model file. Move-only; the session and its options are released
// together.
class OnnxSession {
 public:
  OnnxSession(OnnxSession&&) noexcept = default;
  OnnxSession& operator=(OnnxSession&&) noexcept = default;

  bool has_input(std::string_view name) const;
  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs the model with the inputs in their order and returns every output
  // it declares. Failures to wrap an input or to run are of the ONNX Runtime
  // kind with the runtime's message.
  RecognizerResult<SessionOutputs> run(std::span<const TensorInput> inputs) const;

 private:
  friend RecognizerResult<OnnxSession> build_onnx_session(const ExecutionSettings& settings,
                                                          const std::filesystem::path& model);
  OnnxSession() = default;

  struct SessionRelease {
    void operator()(OrtSession* session) const;
  };
  struct OptionsRelease {
    void operator()(OrtSessionOptions* options) const;
  };
  struct MemoryInfoRelease {
    void operator()(OrtMemoryInfo* memory) const;
  };
  std::unique_ptr<OrtSessionOptions, OptionsRelease> options_;
  std::unique_ptr<OrtSession, SessionRelease> session_;
  std::unique_ptr<OrtMemoryInfo, MemoryInfoRelease> memory_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Opens the model file with the process's settings on the CPU execution
// provider. A missing file is "File at `{}` does not exist"; every failure
// is of the ONNX Runtime kind.
RecognizerResult<OnnxSession> build_onnx_session(const ExecutionSettings& settings,
                                                 const std::filesystem::path& model);

// What the runtime has done in this process, for the tests and benchmarks
// that show a session is opened once per model file per load and how much of
// a transcription the runs take.
struct OnnxStatistics {
  std::uint64_t sessions_opened = 0;
  std::uint64_t runs = 0;
  std::chrono::nanoseconds run_time{0};
};
OnnxStatistics onnx_statistics();

}  // namespace velquin
