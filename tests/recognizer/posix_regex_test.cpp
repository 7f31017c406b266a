// A program that links the recognizer keeps the C library's POSIX regular
// expressions, though Oniguruma exports functions of the same names with
// other flag values.
#include <regex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RegexCase {
  std::string pattern;
  int flags;
  std::string text;
  bool matches;
};

TEST(PosixRegex, FlagsMeanWhatTheCLibrarySays) {
  const std::vector<RegexCase> cases = {
      {"ABC", REG_ICASE, "xabcx", true},
      {"ABC", 0, "xabcx", false},
      {"^a+b$", REG_EXTENDED | REG_NOSUB, "aab", true},
      {"a.c", REG_NEWLINE, "a\nc", false},
  };
  for (const RegexCase& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    regex_t regex;
    ASSERT_EQ(regcomp(&regex, c.pattern.c_str(), c.flags), 0);
    EXPECT_EQ(regexec(&regex, c.text.c_str(), 0, nullptr, 0) == 0, c.matches);
    regfree(&regex);
  }
}

}  // namespace
