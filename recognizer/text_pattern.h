#pragma once
// What a tokenizer.json Replace decoder looks for: a literal text or an
// Oniguruma regular expression, both found the way the format's reference
// reader finds them (left to right, no overlaps, an empty match never right
// after the previous match).
//
// Threading: a compiled pattern is immutable; matches may run on any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velquin {

struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class TextPattern {
 public:
  static TextPattern literal(std::string text);
  // The error is Oniguruma's description of what is wrong with the pattern.
  static Result<TextPattern> regex(std::string_view pattern);

  TextPattern(TextPattern&&) noexcept;
  TextPattern& operator=(TextPattern&&) noexcept;
  ~TextPattern();

  // The matches in `text` (valid UTF-8). A regex search that runs past its
  // backtracking limit is an error rather than a stall.
  Result<std::vector<TextSpan>> matches(std::string_view text) const;

 private:
  struct Regex;
  TextPattern() = default;
  // The first match starting at or after `from`, if any.
  Result<std::optional<TextSpan>> search(std::string_view text, std::size_t from) const;

  std::string literal_;
  std::unique_ptr<Regex> regex_;  // null for a literal
};

}  // namespace velquin
