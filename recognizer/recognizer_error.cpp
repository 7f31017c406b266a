/*
 * Turns a recognizer error into display text by joining a fixed prefix, chosen by the error's
 * kind, to its detail: kind model with detail "bad shape" reads "Model error: bad shape".
 */
#include "recognizer/recognizer_error.h"

namespace velquin {

namespace {

const char* prefix_of(RecognizerErrorKind kind) {
  switch (kind) {
    case RecognizerErrorKind::io:
      return "IO error: ";
    case RecognizerErrorKind::onnx_runtime:
      return "ONNX Runtime error: ";
    case RecognizerErrorKind::audio_processing:
      return "Audio processing error: ";
    case RecognizerErrorKind::model:
      return "Model error: ";
    case RecognizerErrorKind::tokenizer:
      return "Tokenizer error: ";
    case RecognizerErrorKind::config:
      return "Config error: ";
  }
  // Reached only by a value outside the enumerators, in which case the detail is shown without a
  // prefix.
  return "";
}

}  // namespace

std::string display_recognizer_error(const RecognizerError& error) {
  return prefix_of(error.kind) + error.detail;
}

}  // namespace velquin
