/*
 * Loads a CTC speech model with its tokenizer and turns a recording into text with it. Loading
 * resolves the path to a model file and its directory, then builds the session, tokenizer and
 * feature extractor, stopping at the first error. Transcribing passes samples through the
 * extractor, the session, the greedy path search and the text decoder in that order, and a failure
 * at a step is returned in place of a result.
 */
#include "recognizer/ctc_model.h"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "recognizer/ctc_decoding.h"
#include "recognizer/ctc_text.h"
#include "recognizer/model_files.h"

namespace velquin {

namespace {

struct ModelLocation {
  std::filesystem::path file;
  std::filesystem::path dir;
};

// The error_code overloads keep file system failures from throwing; such a path simply counts as
// neither directory nor file. A bare file name such as "model.onnx" has no parent path and is
// refused, since the tokenizer is looked up beside the model.
RecognizerResult<ModelLocation> locate(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    auto file = find_ctc_model_file(path);
    if (!file) return std::move(file).error();
    return ModelLocation{std::move(*file), path};
  }
  if (!std::filesystem::is_regular_file(path, error)) {
    return config_error(fmt::format("Path does not exist: {}", path.string()));
  }
  if (!path.has_parent_path()) return config_error("Invalid model path");
  return ModelLocation{path, path.parent_path()};
}

}  // namespace

// Class ids run from 0 to 1024, so the blank is the last one.
CtcModelConfig ctc_model_config() { return {{"ParakeetForCTC"}, 1025, 1024}; }

RecognizerResult<CtcModel> load_ctc_model(const ExecutionSettings& settings,
                                          const std::filesystem::path& path) {
  auto location = locate(path);
  if (!location) return std::move(location).error();
  const std::filesystem::path tokenizer_file = location->dir / "tokenizer.json";
  std::error_code error;
  // Checked before the session is built, so an incomplete package fails without the cost of
  // opening the model.
  if (!std::filesystem::exists(tokenizer_file, error)) {
    return config_error(fmt::format("Required file 'tokenizer.json' not found in {}",
                                    location->dir.string()));
  }
  FeatureConfig features = ctc_preprocessor_config();
  CtcModelConfig config = ctc_model_config();
  auto session = build_onnx_session(settings, location->file);
  if (!session) return std::move(session).error();
  auto tokenizer = Tokenizer::load(tokenizer_file);
  if (!tokenizer) return std::move(tokenizer).error();
  FeatureExtractor extractor = new_feature_extractor(features);
  return CtcModel{std::move(*session), std::move(config), std::move(*tokenizer),
                  std::move(features), std::move(extractor)};
}

RecognizerResult<TranscriptionResult> transcribe_ctc(CtcModel& model, std::vector<float> samples) {
  auto features = extract_features(model.extractor, std::move(samples), kRecognizerSampleRate);
  if (!features) return std::move(features).error();
  const std::size_t frames = features->frames;
  // An empty recording result is returned here, before a tensor with a zero dimension could be
  // made.
  if (frames == 0) return TranscriptionResult{};

  // The batch holds a single unpadded recording, so every frame is marked as valid.
  std::vector<std::int64_t> attention(frames, 1);
  const std::array<TensorInput, 2> inputs = {
      tensor_input("input_features", std::span(features->values),
                   {1, static_cast<std::int64_t>(frames),
                    static_cast<std::int64_t>(features->mels)}),
      tensor_input("attention_mask", std::span(attention), {1, static_cast<std::int64_t>(frames)})};
  auto ran = model.session.run(inputs);
  if (!ran) return std::move(ran).error();

  Result<TensorView<float>> logits = ran->tensor<float>("logits");
  if (!logits) return model_error(fmt::format("Failed to extract logits: {}", logits.error()));
  // The rank is checked before the dimensions are indexed. With a batch of 1 the values form one
  // matrix, dims[1] frames by dims[2] classes, which is the layout ctc_best_path slices.
  if (logits->dims.size() != 3) {
    return model_error(
        fmt::format("Expected 3D logits, got shape: {}", shape_text(logits->dims)));
  }
  if (logits->dims[0] != 1) {
    return model_error(fmt::format("Expected batch size 1, got {}", logits->dims[0]));
  }
  const std::vector<std::size_t> ids =
      ctc_best_path(logits->values, static_cast<std::size_t>(logits->dims[1]),
                    static_cast<std::size_t>(logits->dims[2]), model.config.pad_token_id);
  return ctc_transcription(model.tokenizer, ids);
}

}  // namespace velquin
