#pragma once
// Strict JSON for files and records users depend on. Beyond plain JSON it
// refuses a byte-order mark, any NUL byte, any key given twice and nesting
// deeper than kMaxNestingDepth; nothing but white space may follow the value.
// Errors are worded like serde's, the texts the pages already show ("missing
// field `language`", "invalid type: null, expected a string").

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace velquin::json {

using Json = nlohmann::ordered_json;

// Arrays and objects inside one another, the outermost counting as one. No
// record comes near it; a deeper text is refused before any tree is built,
// since the library copies trees recursively and would run out of stack.
inline constexpr size_t kMaxNestingDepth = 512;

Result<Json> parse_strict(std::string_view text);

// "null", "boolean `true`", "string \"x\"", "sequence", "map", ...
std::string describe(const Json& value);

Error invalid_type(const Json& value, std::string_view expected);

Result<std::string> as_string(const Json& value);
Result<bool> as_bool(const Json& value);
Result<std::vector<std::string>> as_string_list(const Json& value);

// Reads the members of one JSON object as the fields of a record named
// `record` (for messages such as "expected struct AppConfig").
class RecordReader {
 public:
  static Result<RecordReader> open(const Json& value, std::string_view record);

  // The member, or nothing when the key is absent.
  const Json* find(std::string_view key) const;

  Result<std::string> required_string(std::string_view key) const;
  Result<bool> required_bool(std::string_view key) const;
  Result<std::string> string_or(std::string_view key, std::string fallback) const;
  Result<bool> bool_or(std::string_view key, bool fallback) const;
  Result<std::vector<std::string>> string_list_or_empty(std::string_view key) const;

 private:
  explicit RecordReader(const Json& object) : object_(&object) {}
  const Json* object_;
};

// Fields read in record order, each into its place; once one read fails the
// later ones are skipped, so the first failure is the record's message.
class FirstFailure {
 public:
  template <class T, class Read>
  void take(T& field, Read read) {
    if (failure_) return;
    if (!read) {
      failure_ = read.error();
      return;
    }
    field = std::move(*read);
  }
  // The first read's error, or nothing when every read succeeded.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
};

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);

}  // namespace velquin::json
