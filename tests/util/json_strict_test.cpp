/*
 * Feeds whole texts to parse_strict and checks which it accepts, and for duplicate keys, NUL bytes
 * and deep nesting also the exact message. The last test hands a parsed object to RecordReader and
 * checks the message for each kind of unsuitable field.
 */
#include "util/json_strict.h"

#include <gtest/gtest.h>

namespace velquin::json {
namespace {

using namespace std::string_literals;

TEST(StrictJson, AcceptsAndRejects) {
  struct Case {
    // A std::string, since some rows hold NUL bytes. As a plain C string, `{"a":1}` followed by
    // NUL and garbage would end at the NUL and pass as valid.
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": [1, 2]})", true},
      {"  {\"a\": 1} \n\t\r ", true},
      {R"({"a": {"x": 1}, "b": {"x": 2}})", true},  // same key in sibling objects
      {R"({"a": 1, "a": 2})", false},
      {R"({"o": {"x": 1, "x": 1}})", false},
      {R"([{"x": 1, "x": 1}])", false},
      {"\xEF\xBB\xBF{\"a\": 1}", false},
      {R"({"a": 1} x)", false},
      {R"({"a": 1}})", false},
      {R"({"a": 1}{})", false},
      {"{\"a\": \"\xC3\x28\"}", false},  // ill-formed UTF-8
      {"{\"a\":1}\0garbage"s, false},
      {"{\"a\":1}\0"s, false},
      {"{\"a\": \"x\0y\"}"s, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_strict(c.text).ok(), c.accepted) << c.text;
  }
}

TEST(StrictJson, DuplicateKeyNamesTheField) {
  // The two values differ, yet neither wins: the repeated key alone makes the text an error.
  auto result = parse_strict(R"({"language": "pt", "language": "en"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "duplicate field `language`");
}

TEST(StrictJson, NulByteIsPlacedByLineAndColumn) {
  // `{"a":1}` takes seven columns, so the NUL stands in the eighth.
  EXPECT_EQ(parse_strict("{\"a\":1}\0garbage"s).error(),
            "unexpected NUL byte at line 1 column 8");
  EXPECT_EQ(parse_strict("{\n  \"a\": 1\n}\n\0"s).error(),
            "unexpected NUL byte at line 4 column 1");
}

TEST(StrictJson, NestingDepthIsBounded) {
  const std::string at_limit_arrays =
      std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  std::string at_limit_objects = "1";
  // Each pass wraps one more object around the number, which itself adds no depth.
  for (size_t i = 0; i < kMaxNestingDepth; ++i) at_limit_objects = "{\"a\":" + at_limit_objects + "}";
  // Brackets inside strings, escaped quotation marks among them, are text.
  const std::string in_strings =
      "[\"" + std::string(kMaxNestingDepth, '[') + "\", \"\\\"" + std::string(kMaxNestingDepth, '{') +
      "\"]";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The row for objects past the limit adds an array around them, so it fails only if arrays and
  // objects count towards one shared depth.
  const Case cases[] = {
      {"arrays at the limit", at_limit_arrays, true},
      {"objects at the limit", at_limit_objects, true},
      {"brackets in strings", in_strings, true},
      {"arrays past the limit", "[" + at_limit_arrays + "]", false},
      {"objects past the limit", "[" + at_limit_objects + "]", false},
      // What a hostile file holds: far too deep for the library's recursive copy.
      {"a hundred thousand arrays in a member",
       "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"unclosed arrays", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    // Prints the name, not the text, which can be 200,000 brackets long.
    EXPECT_EQ(parse_strict(c.text).ok(), c.accepted) << c.name;
  }
  EXPECT_EQ(parse_strict("{\"x\":\n  " + std::string(100000, '[')).error(),
            "recursion limit exceeded at line 2 column " + std::to_string(kMaxNestingDepth + 2));
}

TEST(StrictJson, RecordReaderMessages) {
  auto object = parse_strict(R"({"s": null, "b": "yes", "n": 5, "l": ["a", 1]})");
  ASSERT_TRUE(object);
  // The name given here appears in the message when the value is not an object, as the end of this
  // test shows.
  auto reader = RecordReader::open(*object, "AppConfig");
  ASSERT_TRUE(reader);
  // A null field is present, so it is reported as a wrong type and not as missing.
  EXPECT_EQ(reader->required_string("s").error(), "invalid type: null, expected a string");
  EXPECT_EQ(reader->required_bool("b").error(),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(reader->required_string("n").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(reader->required_string("absent").error(), "missing field `absent`");
  // One unsuitable element fails the whole list, although "a" before it is a string.
  EXPECT_EQ(reader->string_list_or_empty("l").error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(*reader->string_or("absent", "fallback"), "fallback");

  auto not_an_object = RecordReader::open(Json::array(), "AppConfig");
  EXPECT_EQ(not_an_object.error(), "invalid type: sequence, expected struct AppConfig");
}

}  // namespace
}  // namespace velquin::json
