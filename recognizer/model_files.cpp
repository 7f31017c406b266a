/*
 * Finds the model files of a package directory by probing a ranked list of names through
 * first_existing. When none of those names exists, the CTC and encoder lookups scan the directory
 * through first_listed, while the decoder lookup goes straight to its error. Nothing is opened or
 * checked for content, so a returned path says only that an entry of that name was there at the
 * time.
 */
#include "recognizer/model_files.h"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velquin {

namespace {

std::optional<std::filesystem::path> first_existing(const std::filesystem::path& dir,
                                                    std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    std::filesystem::path candidate = dir / name;
    std::error_code error;
    // The error_code overload returns false instead of throwing when the check itself fails, so a
    // name that cannot be examined is passed over like a missing one.
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// The first entry in listing order whose name fits; an unreadable directory
// has no entries.
std::optional<std::filesystem::path> first_listed(
    const std::filesystem::path& dir, const std::function<bool(const std::filesystem::path&)>& fits) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  // A failed open or increment ends the loop through the error check. Listing order is unspecified
  // by the standard, so with several fitting entries the winner may differ between machines.
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (fits(it->path().filename())) return it->path();
  }
  return std::nullopt;
}

RecognizerError not_found(std::string_view text, const std::filesystem::path& dir) {
  // The template arrives as a parameter, not a compile-time constant, hence fmt::runtime; it must
  // hold one placeholder, for the directory.
  return {RecognizerErrorKind::config, fmt::format(fmt::runtime(text), dir.string())};
}

}  // namespace

RecognizerResult<std::filesystem::path> find_ctc_model_file(const std::filesystem::path& dir) {
  constexpr std::array<std::string_view, 4> kNames = {"model.onnx", "model_fp16.onnx",
                                                      "model_int8.onnx", "model_q4.onnx"};
  // List order is the preference: with both model_int8.onnx and model.onnx present, model.onnx is
  // returned.
  if (auto found = first_existing(dir, kNames)) return *found;
  if (auto found = first_listed(dir, [](const std::filesystem::path& name) {
        return name.extension() == ".onnx";
      })) {
    return *found;
  }
  return not_found("No model file (*.onnx) found in directory: {}", dir);
}

RecognizerResult<std::filesystem::path> find_encoder_file(const std::filesystem::path& dir) {
  constexpr std::array<std::string_view, 3> kNames = {"encoder-model.onnx", "encoder.onnx",
                                                      "encoder-model.int8.onnx"};
  if (auto found = first_existing(dir, kNames)) return *found;
  if (auto found = first_listed(dir, [](const std::filesystem::path& name) {
        const std::string& text = name.native();
        // The suffix test keeps out external weights: encoder-model.onnx.data starts with the
        // right word but ends in .data.
        return text.size() >= 7 && text.starts_with("encoder") && text.ends_with(".onnx");
      })) {
    return *found;
  }
  return not_found("No encoder model found in {}", dir);
}

RecognizerResult<std::filesystem::path> find_decoder_joint_file(const std::filesystem::path& dir) {
  constexpr std::array<std::string_view, 4> kNames = {
      "decoder_joint-model.onnx", "decoder_joint-model.int8.onnx", "decoder_joint.onnx",
      "decoder-model.onnx"};
  if (auto found = first_existing(dir, kNames)) return *found;
  return not_found("No decoder_joint model found in {}", dir);
}

}  // namespace velquin
