#pragma once
// A token-and-duration transducer package (parakeet-tdt-0.6b-v3,
// fluid-speech-pro): an encoder run once over the whole recording and a
// decoder_joint run once per decoding step, with the package's vocab.txt.
//
// Threading: a model is used by one thread at a time (the recognizer's slot
// lock); its sessions and extractor are built once per load.

#include <filesystem>
#include <vector>

#include "recognizer/features.h"
#include "recognizer/onnx_session.h"
#include "recognizer/recognizer_error.h"
#include "recognizer/token_text.h"
#include "recognizer/vocabulary.h"

namespace velquin {

struct TdtModel {
  OnnxSession encoder;
  OnnxSession decoder_joint;
  Vocabulary vocabulary;  // the last entry is the blank
  FeatureConfig features;
  FeatureExtractor extractor;
};

// Loads the package directory: vocab.txt, then the encoder and decoder_joint
// files found by name, one session each, and the 128-bin extractor.
RecognizerResult<TdtModel> load_tdt_model(const ExecutionSettings& settings,
                                          const std::filesystem::path& dir);

// The text and timed tokens of 16 kHz mono samples, which are consumed. No
// feature frames give an empty result without running the models.
RecognizerResult<TranscriptionResult> transcribe_tdt(TdtModel& model, std::vector<float> samples);

}  // namespace velquin
