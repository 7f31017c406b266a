#pragma once
// The reply of the get_model_catalog page command: the nine catalogue
// entries marked for this machine.
//
// Threading: runs on the calling thread (the main thread for the command) and
// may wait for a refresh of the installed-model list first.

#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace velquin {

// JSON array of the catalogue with recommended_for, is_recommended and
// is_downloaded filled in. Never fails.
std::string get_model_catalog();

// The same entries as records.
std::vector<ModelInfo> marked_model_catalog();

}  // namespace velquin
