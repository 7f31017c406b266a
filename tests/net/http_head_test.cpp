// The readings of a response head: Content-Range totals and ranges, the
// Content-Length a download trusts, the status and its standard phrase, and
// which head counts when interim and redirect answers come first.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/http_head.h"

namespace velquin::net {
namespace {

// These tables pin down how response heads are read, without any network. The free functions take
// one field value or status code, while ResponseHead is fed line by line and answers from the
// lines so far. Input that can't be read gives an empty optional, or status 0, rather than a
// guess. The two Content-Range readings differ on purpose in strictness: the total needs just a
// number after the last slash, the range a value that is well formed throughout.
TEST(ContentRangeTotal, ReadsTheNumberAfterTheLastSlash) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"bytes 0-99/100", 100},
      {"bytes */3000000", 3000000},
      {"bytes 5-9/ 10 ", 10},
      {"bytes 5-9/+10", 10},
      {"a/b/42", 42},
      {"bytes 0-0/18446744073709551615", 18446744073709551615ULL},
      {"bytes 0-0/18446744073709551616", std::nullopt},  // past 64 bits
      {"bytes 0-99/*", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes 0-99/", std::nullopt},
      {"bytes 0-99/1e3", std::nullopt},
      {"bytes 0-99/-100", std::nullopt},
      {"bytes 0-99/++100", std::nullopt},
      {"bytes 0-99/1 00", std::nullopt},
      {"bytes 0-99/100\x01", std::nullopt},  // not visible ASCII
      {"bytes 0-99/10\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_range_total(c.value), c.total);
  }
}

TEST(ContentRange, ReadsOnlyAWellFormedByteRange) {
  struct Case {
    std::string value;
    std::optional<ContentRange> range;
  };
  // Positions count from 0, so in 10 bytes the last is 9 and "5-10/10" is refused. An unknown
  // total, "*", still gives a range. The plus sign allowed in a total is refused in a position
  // here.
  const Case cases[] = {
      {"bytes 1000-2999/3000", ContentRange{1000, 2999, 3000}},
      {"Bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"  bytes   7-8/9  ", ContentRange{7, 8, 9}},
      {"bytes */3000", std::nullopt},
      {"bytes 9-5/10", std::nullopt},      // first after last
      {"bytes 5-10/10", std::nullopt},     // last at the length
      {"bytes -5/10", std::nullopt},
      {"bytes 5-/10", std::nullopt},
      {"bytes=5-9/10", std::nullopt},
      {"bytes5-9/10", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes +5-9/10", std::nullopt},
      {"bytes 5-9/10/11", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_range(c.value), c.range);
  }
}

TEST(StatusText, CodeAndStandardPhrase) {
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a standard phrase still gives a text, so a message can be built from any
  // status.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Adds the line ends itself, so callers pass bare lines, and "" becomes the empty line that closes
// a head.
ResponseHead head_of(const std::vector<std::string>& lines) {
  ResponseHead head;
  for (const std::string& line : lines) head.add_line(line + "\r\n");
  return head;
}

TEST(ResponseHead, TheLastStatusLineStartsTheHeadThatCounts) {
  const ResponseHead head = head_of({"HTTP/1.1 302 Found", "Location: /b", "Content-Range: bytes */9",
                                     "", "HTTP/1.1 206 Partial Content",
                                     "Content-Range: bytes 3-8/9", "Content-Length: 6"});
  EXPECT_EQ(head.status(), 206);
  EXPECT_FALSE(head.field("Location"));
  EXPECT_EQ(head.content_range(), (ContentRange{3, 8, 9}));
  EXPECT_EQ(head.content_length(), 6u);
}

TEST(ResponseHead, EndsAtTheEmptyLine) {
  ResponseHead head;
  // add_line returns true for the line that ends the head. An HTTP/2 status line has neither a
  // minor version nor a phrase, and is read all the same.
  EXPECT_FALSE(head.add_line("HTTP/2 200\r\n"));
  EXPECT_FALSE(head.add_line("content-length: 12\r\n"));
  EXPECT_TRUE(head.add_line("\r\n"));
  EXPECT_EQ(head.status(), 200);
  EXPECT_TRUE(head.success());
  EXPECT_EQ(head.content_length(), 12u);
}

TEST(ResponseHead, StatusLines) {
  struct Case {
    std::string line;
    int status;
  };
  // The code must be exactly three digits, so "20" and "2000" both give 0; the phrase may be
  // missing.
  const Case cases[] = {{"HTTP/1.1 416 Range Not Satisfiable", 416}, {"HTTP/1.0 200", 200},
                        {"HTTP/1.1 20 OK", 0},  {"HTTP/1.1 2000 OK", 0},
                        {"HTTP/1.1", 0},        {"HTTP/1.1 abc", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(head_of({c.line}).status(), c.status);
  }
}

TEST(ResponseHead, ContentLengthIsTrustedOnlyWhenUnambiguous) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::uint64_t> length;
  };
  // Repeated lengths count when they agree, as separate fields or in one list, while 42 beside 43
  // gives none. A chunked transfer voids the length, and a plus sign is refused here, unlike in a
  // Content-Range total.
  const Case cases[] = {
      {{"Content-Length: 42"}, 42},
      {{"Content-Length: 42", "content-length: 42"}, 42},
      {{"Content-Length: 42, 42"}, 42},
      {{"Content-Length: 42", "Content-Length: 43"}, std::nullopt},
      {{"Content-Length: 42, 43"}, std::nullopt},
      {{"Content-Length: +42"}, std::nullopt},
      {{"Content-Length: -1"}, std::nullopt},
      {{"Content-Length: 4 2"}, std::nullopt},
      {{"Content-Length: 42", "Transfer-Encoding: chunked"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
    lines.insert(lines.end(), c.fields.begin(), c.fields.end());
    SCOPED_TRACE(::testing::PrintToString(c.fields));
    EXPECT_EQ(head_of(lines).content_length(), c.length);
  }
}

TEST(ResponseHead, FieldsIgnoreCaseFoldAndRefuseInvisibleBytes) {
  const ResponseHead head =
      head_of({"HTTP/1.1 200 OK", "X-Long: one", "  two", "no colon here", ": no name",
               "Content-Range: bytes 0-1/2\x7f", "Location:   /x  "});
  EXPECT_EQ(head.field("x-long"), "one two");
  EXPECT_EQ(head.field("LOCATION"), "/x");
  EXPECT_FALSE(head.field("Content-Range"));
  // The field still counts as present though its value is refused for the 0x7f byte, so a caller
  // can tell an unreadable Content-Range from none at all.
  EXPECT_TRUE(head.has_content_range());
  EXPECT_FALSE(head.content_range());
  EXPECT_FALSE(head.content_range_total());
}

}  // namespace
}  // namespace velquin::net
