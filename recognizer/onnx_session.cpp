/*
 * Wraps the C interface of ONNX Runtime so that statuses become error values and raw handles get
 * owners. execution_settings comes first: it checks the function table, creates the environment
 * and caches both with the thread counts. build_onnx_session then opens a model with those
 * settings and reads its input and output names, which OnnxSession::run uses to request every
 * output. The results travel in SessionOutputs, whose tensor method gives typed views into memory
 * those outputs own. Process-wide counters record opened sessions, runs and run time.
 */
#include "recognizer/onnx_session.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>

#include "platform/memory.h"
#include "util/locked.h"

namespace velquin {

namespace {

constexpr int kMaxIntraOpThreads = 8;
constexpr int kFallbackIntraOpThreads = 4;

// Atomics, because the totals span the whole process and are updated without a lock. They only
// grow.
std::atomic<std::uint64_t> sessions_opened{0};
std::atomic<std::uint64_t> runs{0};
std::atomic<std::int64_t> run_nanoseconds{0};

// The runtime's message, with the status released.
std::string take_message(OrtStatus* status) {
  // The message text belongs to the status, so it is copied into a string before the status is
  // released.
  std::string message = ort_api().GetErrorMessage(status);
  ort_api().ReleaseStatus(status);
  return message;
}

// Consumes the status: the caller must not use or release it afterwards.
RecognizerError runtime_error(OrtStatus* status) {
  return {RecognizerErrorKind::onnx_runtime, take_message(status)};
}

// The environment's log goes nowhere: the models are ours to judge, and what
// the runtime has to say about them is not for the user.
void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// Null when the library is older than the headers we were built with.
const OrtApi* api_table() {
  // Looked up once, at the first call; the static initialisation is thread-safe, and later calls
  // return the same pointer, null included.
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return api;
}

// Audio never leaves the machine, and neither do the runtime's usage events.
Result<OrtEnv*> create_environment() {
  // This test has to come before ort_api(), which dereferences the table without checking it.
  if (!api_table()) {
    return make_error(fmt::format(
        "Falha ao iniciar o Parakeet: ONNX Runtime {} does not offer API version {}",
        OrtGetApiBase()->GetVersionString(), ORT_API_VERSION));
  }
  const OrtApi& api = ort_api();
  OrtEnv* env = nullptr;
  if (OrtStatus* status = api.CreateEnvWithCustomLogger(discard_log, nullptr,
                                                        ORT_LOGGING_LEVEL_VERBOSE, "default", &env)) {
    return make_error(fmt::format("Falha ao iniciar o Parakeet: {}", take_message(status)));
  }
  if (OrtStatus* status = api.DisableTelemetryEvents(env)) {
    // The environment exists by now but has not been handed to anyone, so it is released here;
    // otherwise each retry after this failure would leave another one behind.
    api.ReleaseEnv(env);
    return make_error(fmt::format("Falha ao iniciar o Parakeet: {}", take_message(status)));
  }
  return env;
}

// A function-local static is built on first use, so callers do not depend on the initialisation
// order of globals. An empty optional means that no attempt has succeeded yet.
Locked<std::optional<ExecutionSettings>>& execution_cell() {
  static Locked<std::optional<ExecutionSettings>> cell;
  return cell;
}

// Returns the names in the model's own index order. The runtime allocates each one with the
// default allocator, so it is copied into a std::string and then given back to that same
// allocator.
Result<std::vector<std::string>> names(OrtSession* session, bool inputs) {
  const OrtApi& api = ort_api();
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = api.GetAllocatorWithDefaultOptions(&allocator)) {
    return make_error(take_message(status));
  }
  std::size_t count = 0;
  OrtStatus* status = inputs ? api.SessionGetInputCount(session, &count)
                             : api.SessionGetOutputCount(session, &count);
  if (status) return make_error(take_message(status));
  std::vector<std::string> read;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    status = inputs ? api.SessionGetInputName(session, i, allocator, &name)
                    : api.SessionGetOutputName(session, i, allocator, &name);
    if (status) return make_error(take_message(status));
    read.emplace_back(name);
    // The copy is already made, so a failed free does not fail the lookup; its status still has to
    // be released.
    if (OrtStatus* freed = api.AllocatorFree(allocator, name)) api.ReleaseStatus(freed);
  }
  return read;
}

std::string element_type_text(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    default:
      return fmt::format("element type {}", static_cast<int>(type));
  }
}

}  // namespace

const OrtApi& ort_api() { return *api_table(); }

int intra_op_thread_count(long processors) {
  // For example, -1 and 0 give 4, 6 gives 6 and 16 gives 8.
  if (processors <= 0) return kFallbackIntraOpThreads;
  return static_cast<int>(std::min<long>(processors, kMaxIntraOpThreads));
}

Result<ExecutionSettings> execution_settings() {
  auto cell = execution_cell().lock();
  if (!cell) return make_error("Parakeet indisponível.");
  if (!cell->has_value()) {
    Result<OrtEnv*> env = create_environment();
    // Returning before the cell is filled leaves it empty, which is what lets a later call try
    // again.
    if (!env) return make_error(env.error());
    ExecutionSettings settings;
    settings.env = *env;
    settings.intra_op_threads = intra_op_thread_count(platform::memory_info().usable_processors());
    *cell = settings;
  }
  // The first star goes through the lock guard and the second through the optional. The caller
  // gets a copy and can use it after the lock is gone.
  return **cell;
}

// unique_ptr calls its deleter only for a non-null pointer, so destroying an empty handle does not
// touch the function table. The three deleters below rely on the same rule.
void OrtValueRelease::operator()(OrtValue* value) const { ort_api().ReleaseValue(value); }
void OnnxSession::SessionRelease::operator()(OrtSession* session) const {
  ort_api().ReleaseSession(session);
}
void OnnxSession::OptionsRelease::operator()(OrtSessionOptions* options) const {
  ort_api().ReleaseSessionOptions(options);
}
void OnnxSession::MemoryInfoRelease::operator()(OrtMemoryInfo* memory) const {
  ort_api().ReleaseMemoryInfo(memory);
}

// A scalar, which has no dimensions, gives "[]".
std::string shape_text(std::span<const std::int64_t> dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

const OrtValue* SessionOutputs::find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // names_ and values_ run in parallel: the value at an index belongs to the name at that index.
    // The pointer stays owned by this object and is valid only as long as it lives.
    if (names_[i] == name) return values_[i].get();
  }
  return nullptr;
}

template <class T>
Result<TensorView<T>> SessionOutputs::tensor(std::string_view name) const {
  const OrtValue* value = find(name);
  if (!value) return make_error(fmt::format("the model has no output named {}", name));
  const OrtApi& api = ort_api();
  int is_tensor = 0;
  if (OrtStatus* status = api.IsTensor(value, &is_tensor)) return make_error(take_message(status));
  if (!is_tensor) return make_error(fmt::format("{} is not a tensor", name));

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* status = api.GetTensorTypeAndShape(value, &info)) {
    return make_error(take_message(status));
  }
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t dim_count = 0;
  std::size_t element_count = 0;
  OrtStatus* status = api.GetTensorElementType(info, &type);
  // From here a call is made only if the ones before it succeeded, so the first failure is kept
  // and the shape info is released once, whatever the outcome. If the count could not be read,
  // dims is simply empty.
  if (!status) status = api.GetDimensionsCount(info, &dim_count);
  std::vector<std::int64_t> dims(dim_count);
  if (!status) status = api.GetDimensions(info, dims.data(), dims.size());
  if (!status) status = api.GetTensorShapeElementCount(info, &element_count);
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (status) return make_error(take_message(status));
  // The data is reached through an untyped pointer below, so this comparison is what makes the
  // cast to T correct.
  if (type != TensorElement<T>::type) {
    return make_error(fmt::format("{} holds {}, not {}", name, element_type_text(type),
                                  element_type_text(TensorElement<T>::type)));
  }

  void* data = nullptr;
  // A shape such as [1, 0, 80] has no elements; the data pointer is then not requested and the
  // view is an empty span with its dimensions intact.
  if (element_count > 0) {
    // The C interface offers the data through a non-const value; the view exposes it as const.
    if (OrtStatus* failed = api.GetTensorMutableData(const_cast<OrtValue*>(value), &data)) {
      return make_error(take_message(failed));
    }
  }
  return TensorView<T>{std::span<const T>(static_cast<const T*>(data), element_count),
                       std::move(dims)};
}

// The template body lives in this source file, so each element type callers read needs an
// instantiation here.
template Result<TensorView<float>> SessionOutputs::tensor<float>(std::string_view) const;
template Result<TensorView<std::int64_t>> SessionOutputs::tensor<std::int64_t>(
    std::string_view) const;

bool OnnxSession::has_input(std::string_view name) const {
  return std::find(input_names_.begin(), input_names_.end(), name) != input_names_.end();
}

RecognizerResult<SessionOutputs> OnnxSession::run(std::span<const TensorInput> inputs) const {
  const OrtApi& api = ort_api();
  // owned releases the wrappers on every return path, while values holds the same pointers in the
  // plain array form the C call takes. The three vectors grow together, so an index means the same
  // input in all of them.
  std::vector<OrtValuePtr> owned;
  std::vector<const OrtValue*> values;
  std::vector<const char*> input_names;
  for (const TensorInput& input : inputs) {
    OrtValue* value = nullptr;
    // This wraps the caller's buffer without copying it, which is why that buffer must outlive the
    // run.
    if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(
            memory_.get(), input.data, input.bytes, input.shape.data(), input.shape.size(),
            input.element_type, &value)) {
      return runtime_error(status);
    }
    owned.emplace_back(value);
    values.push_back(value);
    input_names.push_back(input.name);
  }

  std::vector<const char*> output_names;
  for (const std::string& name : output_names_) output_names.push_back(name.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> results(output_names.size(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  OrtStatus* status = api.Run(session_.get(), nullptr, input_names.data(), values.data(),
                              values.size(), output_names.data(), output_names.size(),
                              results.data());
  // Failed runs count too, in both the number and the time.
  runs.fetch_add(1);
  run_nanoseconds.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
  if (status) return runtime_error(status);
  SessionOutputs outputs;
  outputs.names_ = output_names_;
  // Ownership of each result passes to the outputs here, in the order the names were requested.
  for (OrtValue* value : results) outputs.values_.emplace_back(value);
  return outputs;
}

RecognizerResult<OnnxSession> build_onnx_session(const ExecutionSettings& settings,
                                                 const std::filesystem::path& model) {
  std::error_code error;
  // A path that cannot be examined also ends here, since exists returns false on error.
  if (!std::filesystem::exists(model, error)) {
    return RecognizerError{RecognizerErrorKind::onnx_runtime,
                           fmt::format("File at `{}` does not exist", model.string())};
  }
  const OrtApi& api = ort_api();
  OnnxSession session;
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* status = api.CreateSessionOptions(&options)) return runtime_error(status);
  // Each handle goes into the session object as soon as it is created, so an early return frees
  // what was made so far.
  session.options_.reset(options);

  // The last policy wins: the models run on the CPU execution provider, and
  // no other provider is appended.
  OrtStatus* status = api.SessionOptionsSetEpSelectionPolicy(
      options, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
  if (!status) status = api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_LAYOUT);
  if (!status) status = api.SetIntraOpNumThreads(options, settings.intra_op_threads);
  if (!status) status = api.SetInterOpNumThreads(options, settings.inter_op_threads);
  if (!status) {
    status = api.SessionOptionsSetEpSelectionPolicy(options,
                                                    OrtExecutionProviderDevicePolicy_PREFER_CPU);
  }
  if (status) return runtime_error(status);

  OrtSession* opened = nullptr;
  if (OrtStatus* failed = api.CreateSession(settings.env, model.c_str(), options, &opened)) {
    return runtime_error(failed);
  }
  session.session_.reset(opened);
  // Counted once the file is open, even if reading the names below fails.
  sessions_opened.fetch_add(1);

  Result<std::vector<std::string>> inputs = names(opened, true);
  if (!inputs) return RecognizerError{RecognizerErrorKind::onnx_runtime, inputs.error()};
  Result<std::vector<std::string>> outputs = names(opened, false);
  if (!outputs) return RecognizerError{RecognizerErrorKind::onnx_runtime, outputs.error()};
  session.input_names_ = std::move(*inputs);
  session.output_names_ = std::move(*outputs);

  OrtMemoryInfo* memory = nullptr;
  // Describes ordinary CPU memory; run needs it to wrap the input buffers.
  if (OrtStatus* failed = api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)) {
    return runtime_error(failed);
  }
  session.memory_.reset(memory);
  return session;
}

OnnxStatistics onnx_statistics() {
  // The three counters are read one after another, so a run finishing in between may show up in
  // one and not yet in the next.
  return {sessions_opened.load(), runs.load(), std::chrono::nanoseconds(run_nanoseconds.load())};
}

}  // namespace velquin
