/*
 * Searches the scan roots for catalogue models that are not yet valid in the models directory and
 * makes each one it finds available there. A scan takes the catalogue entry by entry: a valid
 * target is recorded as it stands, otherwise the roots are searched in order and the first valid
 * match goes to the file or the package adoption, both of which place files through adopt_model.
 * The search and the target checks share one validity test, so they judge a model alike. The
 * installed-model cache is cleared before the walk and invalidated again for each adopted name.
 */
#include "models/local_scan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "catalog/model_files.h"
#include "models/deleted_models.h"
#include "models/model_adoption.h"
#include "models/scan_roots.h"
#include "util/logging.h"
#include "util/result.h"
#include "util/system_message.h"
#include "util/text.h"

namespace velquin {

namespace {

namespace fs = std::filesystem;

// Depth is 0 at the root itself, so levels 0 to 4 are listed: a model in root/a/b/c/d is found,
// one in root/a/b/c/d/e is not.
constexpr int kDeepestListedLevel = 4;

std::shared_ptr<spdlog::logger> discovery_log() {
  return logging::get("velquin_lib::engine::discovery");
}

// Build folders, partial downloads and the hub's unnamed blob store. Names
// are judged as UTF-8 with ill-formed bytes replaced; every test here is on
// ASCII bytes, which a replacement never touches, so the raw bytes serve.
bool skipped_name(std::string_view name) {
  // Also drops the "." and ".." entries that readdir returns; following ".." would lead the search
  // out of its root.
  if (name.starts_with('.')) return true;
  for (std::string_view suffix : {".tmp", ".part", ".incomplete", ".crdownload"}) {
    if (name.ends_with(suffix)) return true;
  }
  return name == "blobs" || name == "node_modules";
}

bool live_preview_model(std::string_view filename) {
  return filename == "ggml-tiny.bin" || filename == "ggml-tiny.en.bin";
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The key for the visited set: one directory reached by two paths gives the same text. A path that
// cannot be resolved stands for itself. realpath allocates the result with malloc, hence
// std::free.
std::string canonical_text(const fs::path& directory) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(directory.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : directory.native();
}

// The entry's type as the listing reports it, links not followed; file
// systems that do not report it are asked with lstat.
unsigned char entry_type(const dirent& entry, const fs::path& path) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat info {};
  // A failed lstat, like a socket or device below, ends as DT_UNKNOWN, and the search passes over
  // such entries.
  if (::lstat(path.c_str(), &info) != 0) return DT_UNKNOWN;
  if (S_ISDIR(info.st_mode)) return DT_DIR;
  if (S_ISREG(info.st_mode)) return DT_REG;
  if (S_ISLNK(info.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// Something is at `path`, a dangling link included (links not followed).
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// lstat sees the link itself and stat its target, so only a link whose target cannot be reached
// passes both tests.
bool dangling_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
         ::stat(path.c_str(), &info) != 0;
}

// stat follows links, so a model adopted as a symbolic link reports the size of the real file, not
// of the link.
std::uint64_t reported_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

Error system_error_text(const std::error_code& error) {
  return make_error(system_message(error.value()));
}

// Called only after the target failed the validity test, so whatever holds the name may go. The
// name has to be free, because neither a link nor an exclusive copy replaces an existing entry.
Result<void> adopt_whisper_file(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return system_error_text(error);
  // Judged without following links: a link left dangling by a source that
  // went away must go too, or every way of adopting would meet it.
  if (entry_exists(target)) {
    // Takes a file, a link or an empty directory; a directory with contents makes it fail, and the
    // adoption ends with that error.
    fs::remove(target, error);
    if (error) return make_error("remover destino inválido: " + system_message(error.value()));
  }
  return adopt_model(source, target);
}

// Builds the package as a real directory whose files are adopted one at a time, then checks the
// result as a whole.
Result<void> adopt_package(const fs::path& source, const fs::path& target) {
  std::error_code error;
  if (entry_exists(target)) fs::remove_all(target, error);  // a link is unlinked, not followed
  // A failed removal is not fatal here: create_directories accepts a directory that is still
  // there, and the completeness test at the end decides.
  error.clear();
  fs::create_directories(target, error);
  if (error) return system_error_text(error);

  fs::directory_iterator entries(source, error);
  if (error) return system_error_text(error);
  // An increment that fails also ends the loop, so the error is looked at again afterwards;
  // otherwise a listing cut short would pass for a full one.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code ignored;
    // Only the package's top level is adopted; subdirectories, and links to them, are left out.
    if (fs::is_directory(entries->path(), ignored)) continue;
    const fs::path file_target = target / entries->path().filename();
    // entry_exists counts a dangling link as present, so it has to go first or the file would be
    // skipped.
    if (dangling_link(file_target)) ::unlink(file_target.c_str());
    if (entry_exists(file_target)) continue;
    if (Result<void> adopted = adopt_model(entries->path(), file_target); !adopted.ok()) {
      return adopted;
    }
  }
  if (error) return system_error_text(error);
  if (parakeet_package_complete(target)) return ok_result();
  // An incomplete directory is not left behind under the model's name.
  fs::remove_all(target, error);
  return make_error("Pacote Parakeet incompleto na origem.");
}

// Each root starts with an empty visited set. A folder listed at level 4 under one root had its
// subfolders cut off; a later root that reaches it at level 0 must be able to list it again.
std::optional<fs::path> search_roots(const std::vector<fs::path>& roots,
                                     std::string_view filename) {
  for (const fs::path& root : roots) {
    std::unordered_set<std::string> visited;
    if (auto found = find_model_file(root, filename, 0, visited)) return found;
  }
  return std::nullopt;
}

std::string path_text(const fs::path& path) { return text::repair_utf8(path.native()); }

}  // namespace

bool is_valid_model_at(const fs::path& path, std::string_view filename) {
  if (is_parakeet_id(filename)) return parakeet_package_complete(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return validate_model_file(path).ok();
}

std::optional<fs::path> find_model_file(const fs::path& directory, std::string_view filename,
                                        int depth, std::unordered_set<std::string>& visited) {
  if (depth > kDeepestListedLevel) return std::nullopt;
  // Marked before listing, so a directory that leads back to itself ends here instead of
  // recursing.
  if (!visited.insert(canonical_text(directory)).second) return std::nullopt;
  const std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
  if (!listing) return std::nullopt;

  const bool package = is_parakeet_id(filename);
  std::vector<fs::path> subdirectories;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (skipped_name(name)) continue;
    fs::path path = directory / name;
    switch (entry_type(*entry, path)) {
      case DT_DIR:
        // A directory with the package's name that is not complete is still queued, since a
        // complete one may lie deeper.
        if (name == filename && package && is_valid_model_at(path, filename)) return path;
        subdirectories.push_back(std::move(path));
        break;
      case DT_REG:
      case DT_LNK:
        // A link with the right name is tested through its target but never queued as a directory,
        // so links do not widen the search.
        if (name == filename && is_valid_model_at(path, filename)) return path;
        break;
      default:
        break;
    }
  }
  for (const fs::path& subdirectory : subdirectories) {
    if (auto found = find_model_file(subdirectory, filename, depth + 1, visited)) return found;
  }
  return std::nullopt;
}

// Works through the catalogue in order; one model's failure only skips that model. The
// deleted-model test comes after the target check, so a deleted model that is back in place is
// still reported.
ScanReport scan_local_models(const std::vector<fs::path>& extra_folders, DeletedModels deleted) {
  clear_installed_cache();
  const fs::path models = models_dir();
  ScanReport report;
  report.scanned_roots = scan_roots(extra_folders, models);

  for (const ModelInfo& info : model_catalog()) {
    const std::string& filename = info.filename;
    if (live_preview_model(filename)) continue;
    const fs::path target = models / filename;
    if (is_valid_model_at(target, filename)) {
      report.discovered_models.push_back(
          {filename, target, target, reported_size(target), "already_installed"});
      continue;
    }
    if (deleted == DeletedModels::skip && is_deleted_model(filename)) continue;
    const std::optional<fs::path> source = search_roots(report.scanned_roots, filename);
    if (!source) continue;
    // Another scan may have adopted it meanwhile.
    if (!is_valid_model_at(target, filename)) {
      const Result<void> adopted = is_parakeet_id(filename) ? adopt_package(*source, target)
                                                            : adopt_whisper_file(*source, target);
      if (!adopted.ok()) {
        discovery_log()->warn("Não foi possível adotar {}: {}", source->string(),
                              adopted.error());
        continue;
      }
    }
    // Needed after any change to the target, also when another scan made it, so that an earlier
    // cached answer for this name is not used.
    invalidate_model_cache(filename);
    report.discovered_models.push_back(
        {filename, *source, target, reported_size(target), "adopted"});
    discovery_log()->info("Modelo local adotado na varredura: {} ← {}", filename,
                          source->string());
  }
  report.total_found = report.discovered_models.size();
  return report;
}

// Repairs the paths to valid UTF-8 first, because file names on Linux are arbitrary bytes and the
// JSON library refuses to serialise ill-formed text.
nlohmann::ordered_json scan_report_json(const ScanReport& report) {
  nlohmann::ordered_json roots = nlohmann::ordered_json::array();
  for (const fs::path& root : report.scanned_roots) roots.push_back(path_text(root));
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const DiscoveredModel& model : report.discovered_models) {
    nlohmann::ordered_json entry;
    entry["filename"] = model.filename;
    entry["source_path"] = path_text(model.source_path);
    entry["adopted_path"] = path_text(model.adopted_path);
    entry["size_bytes"] = model.size_bytes;
    entry["method"] = model.method;
    models.push_back(std::move(entry));
  }
  nlohmann::ordered_json json;
  json["scanned_roots"] = std::move(roots);
  json["discovered_models"] = std::move(models);
  json["total_found"] = report.total_found;
  return json;
}

}  // namespace velquin
