#include "whisper_fixture.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace velquin::testing {

namespace {

struct GeneratedModel {
  std::string variant;
  std::string language;
  std::string phrase;
  std::filesystem::path file;
};

std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The models the build generated, from the index it wrote beside them.
const std::vector<GeneratedModel>& generated_models() {
  static const std::vector<GeneratedModel> models = [] {
    const std::filesystem::path dir = VELQUIN_WHISPER_MODELS_DIR;
    std::ifstream index(dir / "index.tsv");
    if (!index) throw std::runtime_error("no generated Whisper models in " + dir.string());
    std::vector<GeneratedModel> read;
    for (std::string line; std::getline(index, line);) {
      std::vector<std::string> fields = tab_fields(line);
      if (fields.size() != 4) throw std::runtime_error("bad line in the model index: " + line);
      read.push_back({fields[0], fields[1], fields[2], dir / fields[3]});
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
  std::filesystem::resize_file(path, size);
}

}  // namespace velquin::testing
