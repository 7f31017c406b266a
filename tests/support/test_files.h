#pragma once
// Whole-file reads and writes for fixtures and assertions.

#include <filesystem>
#include <string>
#include <vector>

namespace velquin::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Creates the parent folders, then replaces the file's content.
void write_file(const std::filesystem::path& path, const std::string& content);

// The names of the folder's entries, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

}  // namespace velquin::testing
