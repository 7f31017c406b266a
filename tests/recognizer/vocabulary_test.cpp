// vocab.txt: which lines count, how ids place their texts, and the loads that
// fail, each with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isolated_dirs.h"
#include "recognizer/vocabulary.h"
#include "test_files.h"

namespace velquin {
namespace {

// Feeds vocabulary texts to parse_vocabulary and files to read_vocabulary, and compares the
// resulting list or the error message. A line counts when one space parts it into a text and an
// id, and the id is the text's position in the list. A line of another shape is skipped, but a
// line of the right shape with a bad id fails the whole load. Size is bounded twice, by the
// largest id while parsing and by the file's length before reading.
struct ReadCase {
  const char* name;
  std::string content;
  Vocabulary expected;
};

TEST(Vocabulary, ReadsEntriesByTheirIds) {
  const ReadCase cases[] = {
      {"ids place the texts; gaps stay empty", "T 42\nU 0\n",
       [] {
         // The highest id is 42 and positions start at 0, so the list has 43 entries, 41 of them
         // empty.
         Vocabulary v(43);
         v[0] = "U";
         v[42] = "T";
         return v;
       }()},
      {"a later line with the same id wins", "a 1\nb 1\n", {"", "b"}},
      {"CR before LF removed, last line without LF", "x 0\r\ny 1", {"x", "y"}},
      {"a leading plus is allowed", "p +2\n", {"", "", "p"}},
      {"an empty text is a text", " 1\n", {"", ""}},
      {"the word marker is kept as is", "\xE2\x96\x81the 0\n", {"\xE2\x96\x81the"}},
      {"a tab, two spaces, three parts and blank lines are skipped",
       "tab\t1\ntwo  2\na b 3\n\nno_space\nok 0\n", {"ok"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto vocabulary = parse_vocabulary(c.content);
    ASSERT_TRUE(vocabulary.ok()) << display_recognizer_error(vocabulary.error());
    // The comparison covers the length too, so " 1" must give two entries even though both are
    // empty strings.
    EXPECT_EQ(*vocabulary, c.expected);
  }
}

struct FailureCase {
  const char* name;
  std::string content;
  std::string message;
};

TEST(Vocabulary, RefusesBadIdsAndEmptyFiles) {
  // A CR is removed only together with an LF, so in "a 1\r" it stays in the id and counts as a bad
  // digit. 18446744073709551616 is 2 to the 64th, one more than 64 bits hold.
  const FailureCase cases[] = {
      {"a negative id", "a -1\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"letters", "a 1x\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"a sign alone", "a +\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"an empty id", "a \n", "Config error: Invalid token ID in vocab: cannot parse integer from empty string"},
      {"a CR on a last line without LF", "a 1\r",
       "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"beyond a machine word", "a 18446744073709551616\n",
       "Config error: Invalid token ID in vocab: number too large to fit in target type"},
      {"only skipped lines", "a\tb\n\nc  d\n", "Config error: TDT vocabulary is empty"},
      {"nothing at all", "", "Config error: TDT vocabulary is empty"},
      {"not UTF-8", "ok 0\n\xC3\x28 1\n",
       "Config error: Failed to read vocab file: stream did not contain valid UTF-8"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto vocabulary = parse_vocabulary(c.content);
    ASSERT_FALSE(vocabulary.ok());
    EXPECT_EQ(vocabulary.error().kind, RecognizerErrorKind::config);
    // The display puts "Config error: " in front of the detail, so the messages here carry a
    // prefix that the checks on detail do not.
    EXPECT_EQ(display_recognizer_error(vocabulary.error()), c.message);
  }
}

// An id is a list position: one that fits a machine word could make the
// list billions of strings long.
TEST(Vocabulary, BoundsIdsBeforeGrowingTheList) {
  struct BoundCase {
    const char* content;
    std::size_t limit;
    bool accepted;
  };
  // The limit counts entries, so the largest id allowed is one below it: with 1025, id 1024 fills
  // the last place and id 1025 is refused.
  const BoundCase cases[] = {
      {"x 4000000000\n", kMaxVocabularyEntries, false},
      {"x 1048576\n", kMaxVocabularyEntries, false},
      {"x 1048575\n", kMaxVocabularyEntries, true},
      {"x 1025\n", 1025, false},
      {"x 1024\n", 1025, true},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.content);
    auto vocabulary = parse_vocabulary(c.content, c.limit);
    ASSERT_EQ(vocabulary.ok(), c.accepted);
    // An accepted row has no error to look at.
    if (c.accepted) continue;
    EXPECT_EQ(vocabulary.error().kind, RecognizerErrorKind::config);
    EXPECT_TRUE(vocabulary.error().detail.starts_with("Invalid token ID in vocab: "))
        << vocabulary.error().detail;
  }
}

TEST(Vocabulary, ReadsOnlyARegularFileOfBoundedSize) {
  testing::TempDir dir;
  const auto good = dir.path() / "vocab.txt";
  testing::write_file(good, "a 0\nb 1\n");
  auto read = read_vocabulary(good);
  ASSERT_TRUE(read.ok()) << display_recognizer_error(read.error());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*read, (Vocabulary{"a", "b"}));

  const auto huge = dir.path() / "huge.txt";
  testing::write_file(huge, "a 0\n");
  // Zero bytes take the file one byte past the limit, though its first line is a good entry.
  std::filesystem::resize_file(huge, kMaxVocabularyFileBytes + 1);

  const struct {
    std::filesystem::path path;
    const char* reason;
  } cases[] = {
      {dir.path() / "missing.txt", "No such file or directory (os error 2)"},
      {dir.path(), "not a regular file"},
      {huge, "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto vocabulary = read_vocabulary(c.path);
    ASSERT_FALSE(vocabulary.ok());
    // These failures say "open", whereas bytes that are not UTF-8 are reported as a failure to
    // read.
    EXPECT_EQ(display_recognizer_error(vocabulary.error()),
              std::string("Config error: Failed to open vocab file: ") + c.reason);
  }
}

}  // namespace
}  // namespace velquin
