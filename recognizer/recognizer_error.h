#pragma once
// The ONNX recognizer's errors travel as values, like the rest of the
// program's (util/result.h), but carry their kind: the speech engine shows
// them as the kind's prefix followed by the detail.

#include <string>
#include <utility>
#include <variant>

namespace velquin {

enum class RecognizerErrorKind { io, onnx_runtime, audio_processing, model, tokenizer, config };

struct RecognizerError {
  RecognizerErrorKind kind;
  std::string detail;
};

// "IO error: ", "ONNX Runtime error: ", "Audio processing error: ",
// "Model error: ", "Tokenizer error: " or "Config error: ", then the detail.
std::string display_recognizer_error(const RecognizerError& error);

template <class T>
class [[nodiscard]] RecognizerResult {
 public:
  RecognizerResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  RecognizerResult(RecognizerError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const RecognizerError& error() const& { return std::get<1>(state_); }
  RecognizerError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, RecognizerError> state_;
};

template <>
class [[nodiscard]] RecognizerResult<void> {
 public:
  RecognizerResult() = default;
  RecognizerResult(RecognizerError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const RecognizerError& error() const& { return error_; }
  RecognizerError&& error() && { return std::move(error_); }

 private:
  RecognizerError error_{RecognizerErrorKind::io, {}};
  bool failed_ = false;
};

}  // namespace velquin
