/*
 * Hands tests copies of Whisper models that the build generated, and creates sparse files of a
 * chosen size. A request is matched on variant, language and phrase against the index in the
 * build's model directory, and the file found is copied to the test's path. A combination missing
 * from the index throws, so a new phrase must first be added to the list the build reads.
 */
#include "whisper_fixture.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "fixture_index.h"

namespace velquin::testing {

namespace {

struct GeneratedModel {
  std::string variant;
  std::string language;
  std::string phrase;
  std::filesystem::path file;
};

// The models the build generated, from the index it wrote beside them.
const std::vector<GeneratedModel>& generated_models() {
  // Read on first use and kept for the rest of the process; if reading throws, the next call tries
  // again.
  static const std::vector<GeneratedModel> models = [] {
    const std::filesystem::path dir = VELQUIN_WHISPER_MODELS_DIR;
    std::vector<GeneratedModel> read;
    // The four columns are variant, language, phrase and file name, the last relative to the
    // index's directory.
    for (std::vector<std::string>& row : read_fixture_index(dir / "index.tsv", 4)) {
      read.push_back({row[0], row[1], row[2], dir / row[3]});
    }
    return read;
  }();
  return models;
}

const std::filesystem::path& generated_model(const WhisperFixture& fixture) {
  for (const GeneratedModel& model : generated_models()) {
    if (model.variant == fixture.variant && model.language == fixture.language &&
        model.phrase == fixture.phrase) {
      return model.file;
    }
  }
  throw std::runtime_error("no scripted Whisper model was generated for \"" + fixture.variant +
                           " " + fixture.language + " " + fixture.phrase + "\"; add that line to " +
                           VELQUIN_WHISPER_MODELS_LIST);
}

}  // namespace

std::filesystem::path make_whisper_model(const std::filesystem::path& path,
                                         const WhisperFixture& fixture) {
  std::filesystem::create_directories(path.parent_path());
  // Handled before the lookup, because no generated file stands behind this variant.
  if (fixture.variant == "directory") {
    std::filesystem::create_directories(path);
    return path;
  }
  std::filesystem::copy_file(generated_model(fixture), path,
                             std::filesystem::copy_options::overwrite_existing);
  return path;
}

void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary); }
  // The block above has closed the empty file by now; the bytes added here read as zeros.
  std::filesystem::resize_file(path, size);
}

}  // namespace velquin::testing
