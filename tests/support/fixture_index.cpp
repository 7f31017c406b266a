/*
 * Reads a tab-separated index into rows of strings, throwing at the first line with the wrong
 * number of fields.
 */
#include "fixture_index.h"

#include <fstream>
#include <stdexcept>

namespace velquin::testing {

namespace {

// Empty fields are kept: "a\t\tb" gives "a", "" and "b", and an empty line gives one empty field.
std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    // Without another tab, npos minus start exceeds what is left, and substr stops at the end of
    // the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::vector<std::vector<std::string>> read_fixture_index(const std::filesystem::path& index,
                                                         std::size_t fields) {
  std::ifstream in(index);
  if (!in) throw std::runtime_error("no generated fixtures: " + index.string() + " is missing");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    rows.push_back(tab_fields(line));
    if (rows.back().size() != fields) {
      throw std::runtime_error("bad line in " + index.string() + ": " + line);
    }
  }
  return rows;
}

}  // namespace velquin::testing
