#pragma once
// The index a fixture generator writes beside the files it made (index.tsv):
// one line per generated fixture, its fields separated by tabs.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velquin::testing {

// Every line's fields; throws when the index is missing or a line does not
// have `fields` fields, which fails the calling test.
std::vector<std::vector<std::string>> read_fixture_index(const std::filesystem::path& index,
                                                         std::size_t fields);

}  // namespace velquin::testing
