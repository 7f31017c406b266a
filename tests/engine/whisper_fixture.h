#pragma once
// Generated ggml Whisper model files for tests (see
// fixtures/make_ggml_whisper.py): a scripted model whose greedy decoding always
// yields a chosen phrase, and broken files for the loader and validator. The
// build generates each model fixtures/whisper_models.txt lists once; a test
// gets a copy.

#include <cstdint>
#include <filesystem>
#include <string>

namespace velquin::testing {

struct WhisperFixture {
  std::string phrase = "ok";
  std::string language = "pt";          // language the model "detects"
  std::string variant = "good";         // good, bad-magic, truncated, too-small, directory
};

// Writes the file at `path` (parents created) and returns `path`; throws when
// the build generated no such model, which fails the calling test.
std::filesystem::path make_whisper_model(const std::filesystem::path& path,
                                         const WhisperFixture& fixture = {});

// A sparse file of `size` bytes: large package files without using disk.
void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size);

}  // namespace velquin::testing
