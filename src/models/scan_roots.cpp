/*
 * Builds a list of folders that may hold models, then filters it. scan_roots gathers candidates
 * from the caller, the home folder and the environment, and one pass near the end drops what is no
 * directory or is models_dir itself. The last step sorts and removes duplicates, so the order of
 * gathering does not decide the order of the result.
 */
#include "models/scan_roots.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "catalog/data_dirs.h"
#include "util/same_path.h"

namespace velquin {

namespace {

namespace fs = std::filesystem;

// The components that name a place: no empty one (a trailing separator) and
// no ".".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.native());
  }
  return parts;
}

// Comparing components, not raw text, puts /a/b before /a-b, because "a" is a prefix of "a-b"; as
// plain bytes '-' sorts before '/'.
bool path_before(const fs::path& a, const fs::path& b) {
  return components(a) < components(b);
}

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset; otherwise an empty HF_HOME would add the relative
  // path "hub".
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

void sort_unique(std::vector<fs::path>& paths) {
  // std::unique drops just neighbours, so equal places must be sorted together first. The sort is
  // stable, so of several spellings of one place the first gathered stays.
  std::stable_sort(paths.begin(), paths.end(), path_before);
  paths.erase(std::unique(paths.begin(), paths.end(), same_path), paths.end());
}

std::vector<fs::path> hub_caches(const std::optional<fs::path>& home) {
  std::vector<fs::path> caches;
  if (auto hf_home = environment_path("HF_HOME")) caches.push_back(*hf_home / "hub");
  if (auto hub_cache = environment_path("HF_HUB_CACHE")) caches.push_back(*hub_cache);
  if (auto xdg = environment_path("XDG_CACHE_HOME")) caches.push_back(*xdg / "huggingface" / "hub");
  if (home) {
    caches.push_back(*home / ".cache" / "huggingface" / "hub");
    caches.push_back(*home / "Library" / "Caches" / "huggingface" / "hub");
  }
  sort_unique(caches);
  return caches;
}

// Other data directories (".velquin" and longer names that begin with it)
// may hold models of an earlier set-up.
void add_data_directories(const fs::path& home, std::vector<fs::path>& candidates) {
  constexpr std::string_view kPrefix = ".velquin";
  std::error_code error;
  fs::directory_iterator entries(home, error);
  // The error_code forms do not throw: a home folder that cannot be listed, or fails midway, ends
  // the loop and keeps what was found.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().native();
    if (name.starts_with(kPrefix)) candidates.push_back(entries->path() / "models");
  }
}

bool existing_directory(const fs::path& path) {
  std::error_code error;
  // A path that cannot be examined counts as no directory.
  return fs::is_directory(path, error);
}

}  // namespace

std::vector<fs::path> scan_roots(const std::vector<fs::path>& extra_folders,
                                 const fs::path& models_dir) {
  std::vector<fs::path> candidates = extra_folders;
  const std::optional<fs::path> home = home_dir();
  if (home) {
    candidates.push_back(*home / "models");
    candidates.push_back(*home / "velquin");
    candidates.push_back(*home / "Downloads");
    candidates.push_back(*home / "Downloads" / "models");
    add_data_directories(*home, candidates);
    const fs::path library = *home / "Library";
    candidates.push_back(library / "Application Support" / "Velquin" / "models");
    candidates.push_back(library / "Application Support" / "com.brenmoor.velquin" / "models");
    candidates.push_back(library / "Caches" / "com.brenmoor.velquin" / "models");
  }
  for (fs::path& cache : hub_caches(home)) candidates.push_back(std::move(cache));

  std::vector<fs::path> roots;
  for (fs::path& candidate : candidates) {
    if (existing_directory(candidate) && !same_path(candidate, models_dir)) {
      roots.push_back(std::move(candidate));
    }
  }
  sort_unique(roots);
  return roots;
}

}  // namespace velquin
