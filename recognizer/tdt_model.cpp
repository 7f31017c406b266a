/*
 * Loads a model package into two ONNX sessions and turns samples into text with them. A
 * transcription extracts features, runs the encoder once over all of them and hands its output to
 * an adapter that plays the joint for decode_tdt. Each decoding step feeds one encoder frame, the
 * last token and two recurrent states to the decoder_joint session. The adapter holds on to the
 * step's outputs, from which the new states are taken if a token is emitted. The resulting record
 * is then assembled into the text.
 */
#include "recognizer/tdt_model.h"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "recognizer/model_files.h"
#include "recognizer/tdt_decoding.h"

namespace velquin {

namespace {

// Each recurrent state is two layers of one 640-wide vector.
constexpr std::array<std::int64_t, 3> kInitialStateShape = {2, 1, 640};

// A recurrent state fed back into the decoder_joint on every step.
struct RecurrentState {
  std::vector<std::int64_t> dims{kInitialStateShape.begin(), kInitialStateShape.end()};
  // 2 × 1 × 640 = 1280 zeros, the element count that the initial dims call for; the two must
  // agree.
  std::vector<float> values = std::vector<float>(2 * 1 * 640, 0.0f);

  // Takes the named output of the last step; `what` names the state in the
  // error ("Failed to update {what}: {}").
  RecognizerResult<void> take(const SessionOutputs& outputs, const char* output,
                              const char* what) {
    Result<TensorView<float>> next = outputs.tensor<float>(output);
    if (!next) return model_error(fmt::format("Failed to update {}: {}", what, next.error()));
    if (next->dims.size() != 3) {
      return model_error(fmt::format("Failed to update {}: expected a 3D tensor, got shape {}",
                                     what, shape_text(next->dims)));
    }
    // Shape and values are replaced together, so the next step feeds back a tensor whose dims fit
    // its data. The values are copied because the next run replaces the outputs they are read
    // from.
    dims = next->dims;
    values.assign(next->values.begin(), next->values.end());
    return {};
  }
};

// The decoder_joint session as the joint of the decoding loop, over the
// encoder output of one recording ([1, D, T'], frame t of channel d at
// d × T' + t).
class SessionJoint final : public TdtJoint {
 public:
  // Expects a 3D shape, which transcribe_tdt checks before building the joint. Only a span of the
  // encoder values is kept, so the outputs behind it must outlive this object.
  SessionJoint(const OnnxSession& session, const TensorView<float>& encoded)
      : session_(session),
        encoded_(encoded.values),
        channels_(static_cast<std::size_t>(encoded.dims[1])),
        frames_(static_cast<std::size_t>(encoded.dims[2])),
        frame_(channels_) {}

  RecognizerResult<std::span<const float>> scores(std::size_t frame,
                                                   std::size_t last_token) override {
    // Gathers one frame across all channels, since a frame's values are not adjacent: with 100
    // frames, frame 7 of channel 3 is read from 3 × 100 + 7 = 307.
    for (std::size_t d = 0; d < channels_; ++d) frame_[d] = encoded_[d * frames_ + frame];
    target_[0] = static_cast<std::int32_t>(last_token);
    const std::int64_t channels = static_cast<std::int64_t>(channels_);
    const std::array<TensorInput, 5> inputs = {
        tensor_input("encoder_outputs", std::span(frame_), {1, channels, 1}),
        tensor_input("targets", std::span(target_), {1, 1}),
        tensor_input("target_length", std::span(target_length_), {1}),
        tensor_input("input_states_1", std::span(state_h_.values), state_h_.dims),
        tensor_input("input_states_2", std::span(state_c_.values), state_c_.dims)};
    auto ran = session_.run(inputs);
    if (!ran) return std::move(ran).error();
    // Held in a member because the returned scores point into these outputs and keep_states reads
    // the new states from them; the next call replaces both.
    outputs_ = std::move(*ran);
    Result<TensorView<float>> logits = outputs_.tensor<float>("outputs");
    if (!logits) return model_error(fmt::format("Failed to extract logits: {}", logits.error()));
    return logits->values;
  }

  RecognizerResult<void> keep_states() override {
    // If the second state fails after the first was taken, the pair no longer belongs together,
    // but decode_tdt stops at the error and takes no further step with it.
    if (auto taken = state_h_.take(outputs_, "output_states_1", "state_h"); !taken) return taken;
    return state_c_.take(outputs_, "output_states_2", "state_c");
  }

 private:
  const OnnxSession& session_;
  std::span<const float> encoded_;
  // Has to stay declared before frame_: members are initialised in declaration order, and frame_
  // takes its size from this one.
  std::size_t channels_;
  std::size_t frames_;
  std::vector<float> frame_;
  std::array<std::int32_t, 1> target_{};
  std::array<std::int32_t, 1> target_length_{1};
  RecurrentState state_h_;
  RecurrentState state_c_;
  SessionOutputs outputs_;
};

}  // namespace

RecognizerResult<TdtModel> load_tdt_model(const ExecutionSettings& settings,
                                          const std::filesystem::path& dir) {
  std::error_code error;
  // With the error_code overload a failed lookup reads as "not a directory" instead of throwing,
  // so it ends in the same message.
  if (!std::filesystem::is_directory(dir, error)) {
    return config_error(fmt::format("TDT model path must be a directory: {}", dir.string()));
  }
  const std::filesystem::path vocab_file = dir / "vocab.txt";
  if (!std::filesystem::exists(vocab_file, error)) {
    return config_error(fmt::format("vocab.txt not found in {}", dir.string()));
  }
  auto vocabulary = read_vocabulary(vocab_file);
  if (!vocabulary) return std::move(vocabulary).error();
  // Both model files are located before either session is built, so a package lacking one of them
  // fails ahead of the expensive work.
  auto encoder_file = find_encoder_file(dir);
  if (!encoder_file) return std::move(encoder_file).error();
  auto decoder_file = find_decoder_joint_file(dir);
  if (!decoder_file) return std::move(decoder_file).error();
  auto encoder = build_onnx_session(settings, *encoder_file);
  if (!encoder) return std::move(encoder).error();
  auto decoder_joint = build_onnx_session(settings, *decoder_file);
  if (!decoder_joint) return std::move(decoder_joint).error();
  FeatureConfig features = tdt_preprocessor_config();
  // Built before the configuration is moved into the model below. The model keeps the
  // configuration too, because transcribe_tdt reads the hop length and sampling rate from it.
  FeatureExtractor extractor = new_feature_extractor(features);
  return TdtModel{std::move(*encoder), std::move(*decoder_joint), std::move(*vocabulary),
                  std::move(features), std::move(extractor)};
}

RecognizerResult<TranscriptionResult> transcribe_tdt(TdtModel& model, std::vector<float> samples) {
  auto features = extract_features(model.extractor, std::move(samples), kRecognizerSampleRate);
  if (!features) return std::move(features).error();
  const std::size_t frames = features->frames;
  const std::size_t mels = features->mels;
  if (frames == 0) return TranscriptionResult{};

  // [1, n_mels, T]: the feature matrix transposed.
  std::vector<float> signal(mels * frames);
  // Bins become rows and frames become columns: with 300 frames, bin 2 of frame 5 lands at 2 × 300
  // + 5 = 605.
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t m = 0; m < mels; ++m) signal[m * frames + t] = features->at(t, m);
  }
  std::array<std::int64_t, 1> length = {static_cast<std::int64_t>(frames)};
  std::array<float, 1> speaker = {1.0f};
  std::array<float, 1> background_speaker = {0.0f};
  std::vector<TensorInput> inputs = {
      tensor_input("audio_signal", std::span(signal),
                   {1, static_cast<std::int64_t>(mels), static_cast<std::int64_t>(frames)}),
      tensor_input("length", std::span(length), {1})};
  // The two speaker inputs are added only for an encoder that declares spk_targets, as ONNX
  // Runtime rejects input names a model does not have.
  if (model.encoder.has_input("spk_targets")) {
    inputs.push_back(tensor_input("spk_targets", std::span(speaker), {1, 1}));
    inputs.push_back(tensor_input("bg_spk_targets", std::span(background_speaker), {1, 1}));
  }
  auto encoded = model.encoder.run(inputs);
  if (!encoded) return std::move(encoded).error();

  Result<TensorView<float>> output = encoded->tensor<float>("outputs");
  if (!output) {
    return model_error(fmt::format("Failed to extract encoder output: {}", output.error()));
  }
  // The rank is settled first because dims[0] to dims[2] are indexed from here on, both below and
  // in the joint's constructor.
  if (output->dims.size() != 3) {
    return model_error(fmt::format("Expected 3D tensor for encoder output, got shape: {}",
                                   shape_text(output->dims)));
  }
  // Frames are read from the first batch entry.
  if (output->dims[0] < 1) {
    return model_error(fmt::format("Failed to extract encoder output: no batch entry in shape {}",
                                   shape_text(output->dims)));
  }
  Result<TensorView<std::int64_t>> lengths = encoded->tensor<std::int64_t>("encoded_lengths");
  if (!lengths) {
    return model_error(fmt::format("Failed to extract encoder lengths: {}", lengths.error()));
  }
  if (lengths->values.empty()) return model_error("Empty tensor for encoder lengths");

  SessionJoint joint(model.decoder_joint, *output);
  // The vocabulary size tells the loop where token scores stop and duration scores start: with
  // 1000 entries the blank is 999 and the durations begin at index 1000.
  auto record = decode_tdt(joint, static_cast<std::size_t>(output->dims[2]),
                           model.vocabulary.size());
  if (!record) return std::move(record).error();
  return assemble_token_text(*record, model.vocabulary, model.features.hop_length,
                             model.features.sampling_rate);
}

}  // namespace velquin
