#pragma once
// The ONNX recognizer's errors travel as values, like the rest of the
// program's, but carry their kind: the speech engine shows them as the kind's
// prefix followed by the detail.

#include <string>
#include <utility>

#include "util/result.h"

namespace velquin {

enum class RecognizerErrorKind { io, onnx_runtime, audio_processing, model, tokenizer, config };

struct RecognizerError {
  RecognizerErrorKind kind;
  std::string detail;
};

inline RecognizerError model_error(std::string detail) {
  return {RecognizerErrorKind::model, std::move(detail)};
}

inline RecognizerError config_error(std::string detail) {
  return {RecognizerErrorKind::config, std::move(detail)};
}

// "IO error: ", "ONNX Runtime error: ", "Audio processing error: ",
// "Model error: ", "Tokenizer error: " or "Config error: ", then the detail.
std::string display_recognizer_error(const RecognizerError& error);

template <class T>
using RecognizerResult = Result<T, RecognizerError>;

}  // namespace velquin
