/*
 * Checks trimming, lower-casing and UTF-8 validation and repair on text outside ASCII and on
 * ill-formed bytes.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace velquin::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  pt \t\n"), "pt");
  EXPECT_EQ(trim("\u00a0\u2003en\u3000"), "en");
  EXPECT_EQ(trim(" a b "), "a b");
  EXPECT_EQ(trim("\u200bx"), "\u200bx") << "a zero-width space is not white space";
  EXPECT_EQ(trim(" \xFF "), "\xFF") << "ill-formed bytes are kept, not eaten";
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, LowerCasingIsFullAndLocaleIndependent) {
  EXPECT_EQ(to_lower("ÉS"), "és");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  // The same capital gives two letters: σ at the start, but ς where it ends the word.
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");
}

TEST(Text, Utf8ValidityAndRepair) {
  EXPECT_TRUE(is_valid_utf8("olá"));
  EXPECT_TRUE(is_valid_utf8(""));
  // In order: a byte UTF-8 never uses, a cut sequence, a surrogate, an overlong slash and a value
  // above U+10FFFF.
  for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(repair_utf8("ol\xC3\xA1"), "olá");
  // The literal is split because `b` is a hex digit and would otherwise join the escape.
  EXPECT_EQ(repair_utf8("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(repair_utf8("a\xE2\x82"), "a\uFFFD") << "a cut sequence becomes one replacement";
  EXPECT_TRUE(is_valid_utf8(repair_utf8("\xC0\xAF\xED\xA0\x80x")));
}

}  // namespace
}  // namespace velquin::text
