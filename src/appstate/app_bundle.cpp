/*
 * Climbs parent by parent: /opt/V.app/bin/v yields /opt/V.app.
 */
#include "appstate/app_bundle.h"

namespace velquin {

std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& executable) {
  for (std::filesystem::path path = executable; !path.empty(); path = path.parent_path()) {
    if (path.filename().extension() == ".app") return path;
    // A root is its own parent; without this the loop would never end.
    if (path == path.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace velquin
