/*
 * Gives each test its own folder of symbolic links to a package that the build generated. The
 * index is read once, the package is looked up by its package, variant and phrase together, and
 * each of its files is linked under its own name. Tests that need a damaged package swap single
 * links for real files, which leaves the generated package unchanged for the others.
 */
#include "parakeet_fixture.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "fixture_index.h"

namespace velquin::testing {

namespace {

struct GeneratedPackage {
  std::string package;
  std::string variant;
  std::string phrase;
  std::filesystem::path dir;
};

// The packages the build generated, from the index it wrote beside them.
const std::vector<GeneratedPackage>& generated_packages() {
  // A static that is never changed afterwards, so the references handed out by generated_package
  // stay valid.
  static const std::vector<GeneratedPackage> packages = [] {
    const std::filesystem::path dir = VELQUIN_PARAKEET_PACKAGES_DIR;
    std::vector<GeneratedPackage> read;
    // The fourth column is the folder, relative to the index.
    for (std::vector<std::string>& row : read_fixture_index(dir / "index.tsv", 4)) {
      read.push_back({row[0], row[1], row[2], dir / row[3]});
    }
    return read;
  }();
  return packages;
}

const std::filesystem::path& generated_package(const ParakeetFixture& fixture) {
  for (const GeneratedPackage& generated : generated_packages()) {
    if (generated.package == fixture.package && generated.variant == fixture.variant &&
        generated.phrase == fixture.phrase) {
      return generated.dir;
    }
  }
  throw std::runtime_error("no Parakeet package was generated for \"" + fixture.package + " " +
                           fixture.variant + " " + fixture.phrase + "\"; add that line to " +
                           VELQUIN_PARAKEET_PACKAGES_LIST);
}

}  // namespace

std::filesystem::path make_parakeet_package(const std::filesystem::path& dir,
                                            const ParakeetFixture& fixture) {
  const std::filesystem::path& source = generated_package(fixture);
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    const std::filesystem::path link = dir / entry.path().filename();
    // Creating a link fails when the name exists, so an earlier one goes first. This removes the
    // link, not its target.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(entry.path(), link);
  }
  return dir;
}

std::vector<float> steady_tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.1f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  }
  return samples;
}

void replace_package_file(const std::filesystem::path& dir, const std::string& name,
                          const std::string& content) {
  const std::filesystem::path file = dir / name;
  // Opening the link for writing would empty the shared file behind it.
  std::filesystem::remove(file);
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace velquin::testing
