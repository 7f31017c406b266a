#pragma once
// A CTC package (parakeet-ctc-0.6b): one model run per recording, a greedy
// best path over its per-frame scores and the package's tokenizer.json.
//
// Threading: a model is used by one thread at a time (the recognizer's slot
// lock); its session, tokenizer and extractor are built once per load.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "recognizer/features.h"
#include "recognizer/onnx_session.h"
#include "recognizer/recognizer_error.h"
#include "recognizer/token_text.h"
#include "recognizer/tokenizer.h"

namespace velquin {

// The model's configuration record; the pad token is the CTC blank.
struct CtcModelConfig {
  std::vector<std::string> architectures;
  std::size_t vocab_size = 0;
  std::size_t pad_token_id = 0;
};

// ["ParakeetForCTC"], 1025 classes, pad (blank) 1024.
CtcModelConfig ctc_model_config();

struct CtcModel {
  OnnxSession session;
  CtcModelConfig config;
  Tokenizer tokenizer;
  FeatureConfig features;
  FeatureExtractor extractor;
};

// Loads a package directory (its model file found by name) or a model file
// (its directory holding tokenizer.json).
RecognizerResult<CtcModel> load_ctc_model(const ExecutionSettings& settings,
                                          const std::filesystem::path& path);

// The text and pieces of 16 kHz mono samples, which are consumed. No feature
// frames or no emitted token give an empty text.
RecognizerResult<TranscriptionResult> transcribe_ctc(CtcModel& model, std::vector<float> samples);

}  // namespace velquin
