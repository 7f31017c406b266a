#pragma once
// Which speech model a dictation uses and whether a model on disk is usable.
//
// Threading: every function may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "engine/catalog.h"

namespace velquin {

// The catalogue entry whose model_id equals `model_id` byte for byte.
std::optional<ModelInfo> find_model_info(std::string_view model_id);

// "en", "multi" or "pt" for a language text: "en", "en_US", "english" give
// "en"; "multi", "multilingual" give "multi"; everything else gives "pt".
std::string normalize_language(std::string_view language);

}  // namespace velquin
