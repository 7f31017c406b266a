/*
 * Decides whether a path holds a usable model, at two levels of strictness. The last path
 * component selects the route: a Parakeet name is checked as a directory against its file list,
 * anything else as a single Whisper file. The presence test stops at the file's existence, while
 * validation goes on to its size and its ggml layout and returns an error message.
 */
#include "catalog/model_files.h"

#include <cstdint>
#include <string>
#include <system_error>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "catalog/ggml_header.h"

namespace velquin {

namespace {

// For "models/parakeet-ctc-0.6b/" the first try is empty and the parent's file name gives
// "parakeet-ctc-0.6b".
std::string last_component(const std::filesystem::path& path) {
  // A trailing separator leaves an empty file name; the directory's own name is
  // the one before it.
  std::filesystem::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();
  return name.string();
}

bool regular_file(const std::filesystem::path& path, std::uintmax_t* size = nullptr) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  if (size) {
    *size = std::filesystem::file_size(path, error);
    if (error) return false;
  }
  return true;
}

}  // namespace

bool parakeet_package_complete(const std::filesystem::path& directory) {
  const ParakeetPackage* package = find_parakeet_package(last_component(directory));
  if (!package) return false;
  for (const PackageFile& file : package->files) {
    std::uintmax_t size = 0;
    if (!regular_file(directory / std::string(file.name), &size)) return false;
    // The minimum itself passes; one short file makes the whole package incomplete.
    if (size < file.min_size_bytes) return false;
  }
  return true;
}

bool model_present(const std::filesystem::path& path) {
  if (is_parakeet_id(last_component(path))) return parakeet_package_complete(path);
  return regular_file(path);
}

Result<void> validate_model_file(const std::filesystem::path& path) {
  if (is_parakeet_id(last_component(path))) {
    if (parakeet_package_complete(path)) return ok_result();
    return make_error("O pacote Parakeet está incompleto.");
  }
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A path whose status cannot be read gets the same message as a missing one.
  if (error || !std::filesystem::exists(status)) return make_error("Modelo de voz não encontrado.");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A directory has no file size; like a short file it cannot hold a model.
  if (error || size <= kMinModelBytes) return make_error(kIncompleteModelFile);
  // The layout check comes last because it has to open and read the file.
  return check_ggml_whisper_file(path);
}

}  // namespace velquin
