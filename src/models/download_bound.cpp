/*
 * Derives the byte limit of a download from the model catalogue and words the error for a download
 * that passes it.
 */
#include "models/download_bound.h"

#include <algorithm>

#include "catalog/catalog.h"
#include "models/download_progress.h"

namespace velquin {

// The first entry with this filename decides at once; the running maximum matters only when the
// loop finds no match. An entry of 500 MB gives 2 * 500 * 1048576 = 1048576000 bytes.
std::uint64_t download_bound(std::string_view filename) {
  constexpr std::uint64_t kMegabyte = 1024 * 1024;
  std::uint64_t largest = 0;
  for (const ModelInfo& model : model_catalog()) {
    const std::uint64_t bound = 2 * model.approximate_size_mb * kMegabyte;
    if (model.filename == filename) return bound;
    largest = std::max(largest, bound);
  }
  return largest;
}

std::string oversized_download_text(std::uint64_t bound) {
  return "O servidor enviou um arquivo grande demais para este modelo (mais de " + format_bytes(bound) +
         "); o download foi descartado.";
}

}  // namespace velquin
