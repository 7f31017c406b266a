#pragma once
// One entry of the user's word-replacement list: the settings record stores
// the list, the text clean-up applies it.

#include <string>

namespace velquin {

struct WordReplacement {
  std::string from;
  std::string to;

  bool operator==(const WordReplacement&) const = default;
};

}  // namespace velquin
