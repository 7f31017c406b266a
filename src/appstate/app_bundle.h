#pragma once
// Where the running application is installed: the bundle folder around its
// executable, which the file manager is shown and an update replaces.
//
// Threading: a pure function; any thread.

#include <filesystem>
#include <optional>

namespace velquin {

// The nearest path at or above `executable` whose last component has the
// extension "app" (exactly, lower case; ".app" alone has none).
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& executable);

}  // namespace velquin
