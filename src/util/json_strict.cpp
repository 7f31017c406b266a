/*
 * Scans the raw bytes for what the library would let through, then has it build the tree while a
 * callback watches the keys. Whatever goes wrong there, a repeated key or a library exception,
 * leaves parse_strict as an Error value. The finished tree is read through RecordReader, which
 * looks a member up and passes it to the as_ functions; these check the type and never convert, so
 * a wrong type is worded alike for a field and a list item.
 */
#include "util/json_strict.h"

#include <algorithm>
#include <set>

namespace velquin::json {

namespace {

// Thrown from the parser callback, whose return value can only keep or drop a value, and caught
// again in parse_strict.
struct DuplicateKey {
  std::string key;
};

// "line 2 column 5" for a byte offset, counted the way the messages count:
// both from 1, columns in bytes.
std::string position_of(std::string_view text, size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t line_start = before.rfind('\n');
  // For the text "{", newline, two spaces, "]", the bracket is at offset 4 and the newline at 1,
  // so the column is 4 - 1 = 3. On the first line offset 4 is column 5.
  const size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Where the text first opens a level past kMaxNestingDepth. Brackets inside
// strings are text; in a text that is no JSON at all the count may be off,
// but such a text is refused either way.
std::optional<size_t> too_deep_at(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        // The byte after a backslash is passed over whatever it is, so an escaped quote does not
        // end the string and an escaped backslash does not escape the quote after it.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 512 open levels pass; the bracket that brings the count to 513 is the one reported.
      if (++depth > kMaxNestingDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The count is unsigned, so without the check for zero stray closing brackets would wrap it
      // round to a huge depth.
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // The library would skip this mark without a word. A text shorter than three bytes gives a
  // shorter piece here and cannot match.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error("expected value at line 1 column 1");
  }
  // The parser takes a NUL byte for the end of the text, so a good object
  // followed by a NUL and the leftovers of a crash would read as a good file.
  // No JSON text holds a raw NUL: it is no token, and in a string it must be
  // escaped.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error("unexpected NUL byte at " + position_of(text, nul));
  }
  if (const auto deep = too_deep_at(text)) {
    return make_error("recursion limit exceeded at " + position_of(text, *deep));
  }
  // One set of keys for each object still open, the innermost last. A key may therefore recur at
  // another level, as in {"a":{"a":1}}, while {"a":1,"a":2} stops at the second "a".
  std::vector<std::set<std::string>> open_objects;
  auto reject_duplicates = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    // Returning false would drop the value from the tree.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), reject_duplicates);
  } catch (const DuplicateKey& duplicate) {
    return duplicate_field(duplicate.key);
  } catch (const Json::exception& error) {
    return make_error(error.what());
  }
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // The parser's choice of number type decides the wording: 3 is an integer, 3.0 a floating
      // point.
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return make_error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) {
  return make_error("missing field `" + std::string(key) + "`");
}

Error duplicate_field(std::string_view key) {
  return make_error("duplicate field `" + std::string(key) + "`");
}

Result<std::string> as_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::vector<std::string>> as_string_list(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    auto text = as_string(item);
    // One wrong item refuses the whole list: ["a", 1] gives "invalid type: integer `1`, expected a
    // string".
    if (!text) return make_error(text.error());
    items.push_back(std::move(*text));
  }
  return items;
}

// The reader keeps a pointer to `value`, not a copy, so the value must outlive it.
Result<RecordReader> RecordReader::open(const Json& value, std::string_view record) {
  if (!value.is_object()) return invalid_type(value, "struct " + std::string(record));
  return RecordReader(value);
}

const Json* RecordReader::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<std::string> RecordReader::required_string(std::string_view key) const {
  const Json* member = find(key);
  if (!member) return missing_field(key);
  return as_string(*member);
}

Result<bool> RecordReader::required_bool(std::string_view key) const {
  const Json* member = find(key);
  if (!member) return missing_field(key);
  return as_bool(*member);
}

// The fallback stands in for an absent key only. A member that is present but null goes on to
// as_string and is refused.
Result<std::string> RecordReader::string_or(std::string_view key, std::string fallback) const {
  const Json* member = find(key);
  if (!member) return fallback;
  return as_string(*member);
}

Result<bool> RecordReader::bool_or(std::string_view key, bool fallback) const {
  const Json* member = find(key);
  if (!member) return fallback;
  return as_bool(*member);
}

Result<std::vector<std::string>> RecordReader::string_list_or_empty(std::string_view key) const {
  const Json* member = find(key);
  if (!member) return std::vector<std::string>{};
  return as_string_list(*member);
}

}  // namespace velquin::json
