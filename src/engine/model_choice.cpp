#include "engine/model_choice.h"

namespace velquin {

std::optional<ModelInfo> find_model_info(std::string_view model_id) {
  for (ModelInfo& info : model_catalog()) {
    if (info.model_id == model_id) return std::move(info);
  }
  return std::nullopt;
}

std::string normalize_language(std::string_view language) {
  const std::size_t cut = language.find_first_of("_-");
  const std::size_t prefix_length = cut == std::string_view::npos ? language.size() : cut;
  if (prefix_length < 2) return "pt";
  if (language.starts_with("en")) return "en";
  if (prefix_length < 5) return "pt";
  if (language.starts_with("multi")) return "multi";
  return "pt";
}

}  // namespace velquin
