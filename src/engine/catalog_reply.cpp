#include "engine/catalog_reply.h"

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "engine/hardware.h"
#include "engine/model_choice.h"
#include "engine/recommendation.h"

namespace velquin {

std::vector<ModelInfo> marked_model_catalog() {
  // Refreshing the list first brings models found elsewhere into the models
  // directory before the is-downloaded test looks there.
  (void)installed_models();
  std::vector<ModelInfo> catalog = model_catalog();
  mark_recommended(catalog, is_limited_hardware());
  for (ModelInfo& model : catalog) model.is_downloaded = is_model_downloaded(model.filename);
  return catalog;
}

std::string get_model_catalog() { return serialize_model_list(marked_model_catalog()); }

}  // namespace velquin
