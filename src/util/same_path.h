#pragma once
// Path comparison without the file system: two spellings of one path.
//
// Threading: a pure function; any thread.

#include <filesystem>

namespace velquin {

// Whether two paths name the same place, compared component by component,
// ignoring "." components and a trailing separator.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velquin
