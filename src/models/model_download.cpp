#include "models/model_download.h"

#include <optional>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "models/file_download.h"
#include "models/model_filename.h"
#include "models/package_download.h"

namespace velquin {

namespace {

// The address the catalogue gives the Whisper file `filename`.
std::optional<std::string> catalogue_address(const std::string& filename) {
  for (const ModelInfo& model : model_catalog()) {
    if (model.family == "Whisper" && model.filename == filename) return model.download_url;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> download_model_task(const DownloadHooks& hooks,
                                                  const std::string& url,
                                                  const std::string& filename) {
  if (!validate_model_filename(filename)) return make_error(kInvalidModelName);
  // A package's files have their own catalogue addresses; `url` is not used.
  if (is_parakeet_id(filename)) return download_package(hooks, filename);
  const auto address = catalogue_address(filename);
  if (!address || *address != url) return make_error(kUnknownDownloadAddress);
  return download_model_file(hooks, *address, filename);
}

}  // namespace velquin
