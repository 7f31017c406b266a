/*
 * Reads, writes and lists files for tests, with binary streams so that bytes pass unchanged.
 */
#include "test_files.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velquin::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare name such as "a.txt" has no parent part, so there is no folder to make.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order; sorting lets a test compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velquin::testing
