/*
 * Maps a language and a hardware tier to a catalogue model. One small table gives the id, and both
 * the marking and the lookup go through it, so they agree for a given tier.
 */
#include "engine/recommendation.h"

#include <cstdlib>

#include "catalog/data_dirs.h"
#include "engine/hardware.h"
#include "engine/model_choice.h"

namespace velquin {

std::string recommended_model_id(std::string_view language, bool limited) {
  if (normalize_language(language) == "en") return limited ? "whisper-base-en" : "whisper-small-en";
  return limited ? "whisper-small" : "whisper-large-v3-turbo";
}

void mark_recommended(std::vector<ModelInfo>& models, bool limited) {
  static constexpr std::string_view kCodes[] = {"pt", "en", "multi"};
  for (ModelInfo& model : models) {
    // Old marks are cleared first, so a list can be marked again for another tier. On a capable
    // machine whisper-large-v3-turbo gets "pt" and "multi", and whisper-small-en gets "en".
    model.recommended_for.clear();
    for (std::string_view code : kCodes) {
      if (recommended_model_id(code, limited) == model.model_id) {
        model.recommended_for.emplace_back(code);
      }
    }
    model.is_recommended = !model.recommended_for.empty();
  }
}

ModelInfo recommended_model(std::string_view language) {
  // Measured once and used for both the id and the marks, since a second call would measure again
  // and could differ.
  const bool limited = is_limited_hardware();
  const std::string id = recommended_model_id(language, limited);
  std::vector<ModelInfo> catalog = model_catalog();
  mark_recommended(catalog, limited);
  for (ModelInfo& model : catalog) {
    if (model.model_id == id) {
      model.is_downloaded = is_model_downloaded(model.filename);
      return std::move(model);
    }
  }
  // Every id of the recommendation table is in the catalogue.
  std::abort();
}

}  // namespace velquin
