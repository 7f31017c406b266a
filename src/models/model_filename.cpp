/*
 * Judges a model name by its text alone, without touching the file system.
 */
#include "models/model_filename.h"

#include "catalog/data_dirs.h"

namespace velquin {

bool validate_model_filename(std::string_view name) {
  if (name.empty()) return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.ends_with(".bin") || is_parakeet_id(name);
}

}  // namespace velquin
