#pragma once
// Where the model files sit inside a Parakeet-family package directory. Each
// lookup tries fixed names in order, the first that exists winning; the CTC
// and encoder lookups then take the first fitting entry of the directory
// listing. External-weight files beside a model (encoder-model.onnx.data,
// model.onnx_data) are not looked up: the runtime opens them itself from the
// model file's directory.
//
// Threading: any thread; they only read the file system.

#include <filesystem>

#include "recognizer/recognizer_error.h"

namespace velquin {

// model.onnx, model_fp16.onnx, model_int8.onnx, model_q4.onnx, then any
// "*.onnx". Error (config kind): "No model file (*.onnx) found in directory: {}".
RecognizerResult<std::filesystem::path> find_ctc_model_file(const std::filesystem::path& dir);

// encoder-model.onnx, encoder.onnx, encoder-model.int8.onnx, then any
// "encoder*.onnx". Error (config kind): "No encoder model found in {}".
RecognizerResult<std::filesystem::path> find_encoder_file(const std::filesystem::path& dir);

// decoder_joint-model.onnx, decoder_joint-model.int8.onnx, decoder_joint.onnx,
// decoder-model.onnx; no listing. Error (config kind): "No decoder_joint model
// found in {}".
RecognizerResult<std::filesystem::path> find_decoder_joint_file(const std::filesystem::path& dir);

}  // namespace velquin
