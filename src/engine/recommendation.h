#pragma once
// The recommended catalogue model for a dictation language and hardware tier.
//
// Threading: may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace velquin {

// The model_id recommended for `language` (normalised first) on a machine of
// the given tier.
std::string recommended_model_id(std::string_view language, bool limited);

// Fills recommended_for (a subset of "pt", "en", "multi", in that order) and
// is_recommended of every entry for the given tier.
void mark_recommended(std::vector<ModelInfo>& models, bool limited);

// The catalogue entry recommended for `language` on this machine, marked, with
// is_downloaded from the installed-model test.
ModelInfo recommended_model(std::string_view language);

}  // namespace velquin
