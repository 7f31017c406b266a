#pragma once
// The ground of the model-scan tests: an isolated home (HOME, the data
// directory and the three hub-cache variables in one temporary folder), the
// model caches on a FakeClock and emptied around each test, and builders for
// the layouts a scan meets: loose model files, Parakeet packages of sparse
// files and model-hub caches whose snapshots link into a blob store.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "isolated_dirs.h"
#include "util/clock.h"
#include "whisper_fixture.h"

namespace velquin::testing {

namespace fs = std::filesystem;

// A complete package (or one lacking `missing`) of sparse files.
inline void make_package(const fs::path& dir, std::string_view name, std::string_view missing = {}) {
  const ParakeetPackage* package = find_parakeet_package(name);
  ASSERT_NE(package, nullptr) << name;
  fs::create_directories(dir);
  for (const PackageFile& file : package->files) {
    if (file.name != missing) make_sparse_file(dir / std::string(file.name), file.min_size_bytes);
  }
}

// The hub's cache layout for one repository: the content under blobs/, the
// snapshot's names as relative links into it, as the hub's client writes
// them. `filename` is a Whisper file or a package (a folder of links).
// Returns the snapshot path of `filename`.
inline fs::path make_hub_model(const fs::path& hub, std::string_view filename) {
  const fs::path repo = hub / "models--someone--speech";
  const fs::path snapshot = repo / "snapshots" / "0123abcd";
  fs::create_directories(repo / "blobs");
  fs::create_directories(snapshot);
  int blob_number = 0;
  auto blob = [&] { return "sha256-" + std::to_string(blob_number++) + "-" + std::string(filename); };
  if (const ParakeetPackage* package = find_parakeet_package(filename)) {
    fs::create_directories(snapshot / filename);
    for (const PackageFile& file : package->files) {
      const std::string name = blob();
      make_sparse_file(repo / "blobs" / name, file.min_size_bytes);
      fs::create_symlink(fs::path("../../../blobs") / name, snapshot / filename / file.name);
    }
  } else {
    const std::string name = blob();
    make_whisper_model(repo / "blobs" / name);
    fs::create_symlink(fs::path("../../blobs") / name, snapshot / filename);
  }
  return snapshot / filename;
}

inline bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Resolves to a file (or folder) with something in it: not dangling.
inline bool resolves(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

inline bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_model_cache_clock(&clock_);
    clear_is_downloaded_cache();
    clear_installed_cache();
  }
  void TearDown() override {
    clear_is_downloaded_cache();
    clear_installed_cache();
    set_model_cache_clock(nullptr);
  }

  fs::path home() const { return home_.home(); }
  fs::path models() const { return models_dir(); }
  fs::path hub() const { return home_.root() / "hf" / "hub"; }

  IsolatedHome home_;
  ScopedEnv env_;
  FakeClock clock_;
};

}  // namespace velquin::testing
