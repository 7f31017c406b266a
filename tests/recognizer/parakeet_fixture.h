#pragma once
// Generated Parakeet-family packages for tests (see
// fixtures/make_parakeet_packages.py): ONNX graphs with the real models'
// inputs and outputs whose greedy decoding yields a chosen phrase, at the
// catalogue's file sizes (the large files are sparse). The build generates
// each package fixtures/parakeet_packages.txt lists once; a test gets a
// folder of links to it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velquin::testing {

struct ParakeetFixture {
  std::string package = "parakeet-tdt-0.6b-v3";  // or fluid-speech-pro, parakeet-ctc-0.6b
  std::string variant = "good";  // for parakeet-ctc-0.6b: the tokenizer form, e.g. metaspace
  std::string phrase = "hello world";
};

// Makes `dir` (parents created) a folder of symbolic links to the generated
// package's files and returns `dir`; throws when the build generated no such
// package, which fails the calling test. Replace a file with
// replace_package_file, never by writing through its link.
std::filesystem::path make_parakeet_package(const std::filesystem::path& dir,
                                            const ParakeetFixture& fixture = {});

// `count` samples of a steady 440 Hz tone at 16 kHz: the speech gate keeps
// all of it, and the packages hear their phrase in anything.
std::vector<float> steady_tone(std::size_t count);

// Puts a file of `content` in place of the link `dir / name`.
void replace_package_file(const std::filesystem::path& dir, const std::string& name,
                          const std::string& content);

}  // namespace velquin::testing
