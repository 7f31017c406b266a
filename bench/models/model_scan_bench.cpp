// The local model scan over a home folder with 10,000 files and a model-hub
// cache in which no catalogue model lies (the slowest case: every catalogue
// entry searches every root to the end), against a bare walk of the same
// folders in the same process; and a call of installed_models while its list
// is cached. Aims: a scan under 200 ms, a cached call under 50 µs.
//
// Run: build/bench/models/model_scan_bench [--benchmark_min_time=2]

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "engine/model_choice.h"
#include "models/local_scan.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;  // 10,000 files
constexpr int kHubRepositories = 20;
constexpr int kHubFilesPerRepository = 10;

void touch(const fs::path& path) { std::ofstream(path) << ""; }

struct Tree {
  fs::path root;
  std::vector<fs::path> roots;
  int searched_entries = 0;  // catalogue entries a scan searches for

  Tree() {
    char pattern[] = "/tmp/velquin-scan-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    const fs::path home = root / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELQUIN_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("HF_HOME", (root / "hf").c_str(), 1);
    ::setenv("HF_HUB_CACHE", (root / "hf" / "hub").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    // Folders up to three levels deep, with files whose names come close to
    // the models' without being them.
    for (int folder = 0; folder < kFolders; ++folder) {
      fs::path dir = home / "Downloads" / ("project-" + std::to_string(folder / 10));
      if (folder % 10 != 0) dir /= "part-" + std::to_string(folder % 10);
      if (folder % 3 == 0) dir /= "deeper";
      fs::create_directories(dir);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        touch(dir / ((file % 25 == 0 ? "ggml-base.bin.part-" : "file-") + std::to_string(file)));
      }
    }
    const fs::path hub = root / "hf" / "hub";
    for (int repository = 0; repository < kHubRepositories; ++repository) {
      const fs::path repo = hub / ("models--someone--repo-" + std::to_string(repository));
      const fs::path snapshot = repo / "snapshots" / "0123abcd";
      fs::create_directories(repo / "blobs");
      fs::create_directories(snapshot);
      for (int file = 0; file < kHubFilesPerRepository; ++file) {
        const std::string blob = "sha-" + std::to_string(file);
        touch(repo / "blobs" / blob);
        fs::create_symlink(fs::path("../../blobs") / blob,
                           snapshot / ("weights-" + std::to_string(file) + ".bin"));
      }
    }
    roots = {hub, home / "Downloads"};
    for (const ModelInfo& info : model_catalog()) {
      if (info.filename != "ggml-tiny.bin" && info.filename != "ggml-tiny.en.bin") {
        ++searched_entries;
      }
    }
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Tree& tree() {
  static Tree instance;
  return instance;
}

// Lists every folder below `dir` to the scan's depth, nothing skipped and
// nothing tested: the least any search of these folders must do.
int bare_walk(const fs::path& dir, int depth) {
  if (depth > 4) return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return 0;
  int entries = 0;
  std::vector<fs::path> subdirectories;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    if (entry->d_type == DT_DIR) subdirectories.push_back(dir / name);
  }
  for (const fs::path& subdirectory : subdirectories) entries += bare_walk(subdirectory, depth + 1);
  return entries;
}

void BM_ScanWithoutModels(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    ScanReport report = scan_local_models({});
    if (report.total_found != 0 || report.scanned_roots.size() != t.roots.size()) {
      state.SkipWithError("the tree is not what the bench built");
    }
    benchmark::DoNotOptimize(report);
  }
}

// Alternating the two sides, so a busy machine slows both alike: the scan's
// time over one bare walk per searched catalogue entry.
void BM_ScanOverBareWalkRatio(benchmark::State& state) {
  Tree& t = tree();
  std::chrono::steady_clock::duration scan{}, walk{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ScanReport report = scan_local_models({});
    scan += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(report);
    start = std::chrono::steady_clock::now();
    int entries = 0;
    for (int i = 0; i < t.searched_entries; ++i) {
      for (const fs::path& root : t.roots) entries += bare_walk(root, 0);
    }
    walk += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(entries);
  }
  state.counters["ratio_scan_over_bare_walk"] =
      walk.count() > 0 ? static_cast<double>(scan.count()) / static_cast<double>(walk.count()) : 0;
}

// With the three packages installed (sparse files), so the cached list has
// names to copy. Runs last: the scans above find nothing installed.
void BM_CachedInstalledModels(benchmark::State& state) {
  tree();
  for (const ParakeetPackage& package : PARAKEET_PACKAGE_FILES) {
    const fs::path dir = models_dir() / std::string(package.name);
    fs::create_directories(dir);
    for (const PackageFile& file : package.files) {
      const fs::path path = dir / std::string(file.name);
      touch(path);
      fs::resize_file(path, file.min_size_bytes);
    }
  }
  clear_installed_cache();
  if (installed_models().size() != PARAKEET_PACKAGE_FILES.size()) {  // the refresh, untimed
    state.SkipWithError("the packages are not installed");
  }
  for (auto _ : state) {
    std::vector<std::string> names = installed_models();
    benchmark::DoNotOptimize(names);
  }
}

BENCHMARK(BM_ScanWithoutModels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOverBareWalkRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedInstalledModels)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquin
