// Whole-word, case-insensitive phrase replacement and the order of the user's
// replacements.
#include "engine/postprocess.h"

#include <gtest/gtest.h>

#include <ostream>

namespace velquin {
namespace {

// One call of replace_word and its result. The name also becomes the last part of the test's name,
// so it must be unique in the list and hold only ASCII letters, digits and underscores.
struct ReplaceCase {
  const char* name;
  std::string text;
  std::string phrase;
  std::string replacement;
  std::string expected;
};

// GoogleTest finds this overload by the argument's type and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }

class ReplaceWord : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceWord, GivesTheExpectedText) {
  const ReplaceCase& c = GetParam();
  EXPECT_EQ(replace_word(c.text, c.phrase, c.replacement), c.expected);
}

// Several cases pin byte positions. In the first one with U+0130, "ok" starts at byte 5 of the
// input (two letters of two bytes and a space) but at byte 7 of the lower-cased text, so an offset
// found in the lowered copy cannot be used to cut the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceWord,
    ::testing::Values(
        ReplaceCase{"phrase_of_two_words", "Abri um Pull Request hoje", "pull request", "PR",
                    "Abri um PR hoje"},
        ReplaceCase{"letters_on_both_sides", "digital git", "git", "G", "digital G"},
        ReplaceCase{"accented_letter_after", "casação casa", "casa", "lar", "casação lar"},
        ReplaceCase{"accented_letter_before", "écasa casa", "casa", "lar", "écasa lar"},
        ReplaceCase{"ascii_punctuation_is_a_boundary", "ok!", "ok", "certo", "certo!"},
        ReplaceCase{"non_ascii_punctuation_is_not", "ok…", "ok", "certo", "ok…"},
        ReplaceCase{"non_breaking_space_is_not", "ok\u00A0sim", "ok", "certo", "ok\u00A0sim"},
        ReplaceCase{"phrase_is_trimmed", "um teste aqui", "  teste  ", "ensaio", "um ensaio aqui"},
        ReplaceCase{"phrase_trimmed_of_unicode_space", "um teste", "\u2003teste\u00A0", "x",
                    "um x"},
        ReplaceCase{"empty_replacement_keeps_spaces", "a foo b", "foo", "", "a  b"},
        ReplaceCase{"every_case_form", "commit Commit COMMIT", "COMMIT", "c", "c c c"},
        ReplaceCase{"start_and_end_are_boundaries", "ok", "ok", "sim", "sim"},
        ReplaceCase{"underscore_and_digit_are_word_characters", "_ok ok1 ok", "ok", "x",
                    "_ok ok1 x"},
        ReplaceCase{"replacement_never_rescanned", "a a", "a", "a a", "a a a a"},
        ReplaceCase{"matches_left_to_right_without_overlap", "aa aa aa", "aa aa", "X", "X aa"},
        ReplaceCase{"blank_phrase", "texto", " \t ", "x", "texto"},
        ReplaceCase{"phrase_longer_than_text", "ok", "okay", "x", "ok"},
        ReplaceCase{"no_occurrence", "nada aqui", "algo", "x", "nada aqui"},
        ReplaceCase{"accented_upper_case", "ÇAPA e Çapa", "çapa", "x", "x e x"},
        // U+0130 lower-cases to two code points (three bytes): later positions
        // must still be read from the input.
        ReplaceCase{"longer_lower_case_before_match", "İİ ok İ", "ok", "sim", "İİ sim İ"},
        ReplaceCase{"longer_lower_case_inside_match", "İzmir e", "i̇zmir", "Esmirna",
                    "Esmirna e"},
        ReplaceCase{"match_must_cover_whole_characters", "İ x", "i", "y", "İ x"},
        // A word-final capital sigma lower-cases to the final form, as the
        // phrase does.
        ReplaceCase{"final_sigma", "ΟΔΟΣ x", "οδος", "rua", "rua x"},
        ReplaceCase{"ill_formed_bytes_pass_through", "\xff ok \xfe", "ok", "x", "\xff x \xfe"}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

std::vector<std::string> froms(const std::vector<WordReplacement>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.from);
  return out;
}

// The stored sizes are 12, 9, 4, 4 and 4 bytes. The three phrases of equal size must stay as pull,
// abcd, wxyz, an order that a tie broken by the alphabet would change.
TEST(SortReplacements, LongestStoredPhraseFirstAndEqualLengthsKeepTheirOrder) {
  std::vector<WordReplacement> list = {
      {"pull", "P"}, {"abcd", "1"}, {"pull request", "PR"}, {"  teste  ", "T"}, {"wxyz", "2"}};
  sort_replacements(list);
  EXPECT_EQ(froms(list),
            (std::vector<std::string>{"pull request", "  teste  ", "pull", "abcd", "wxyz"}));
}

// Many std::sort implementations use insertion sort on short ranges, which happens to keep equal
// elements in order. A list of 45 is long enough to show a sort that is not stable.
TEST(SortReplacements, LongListsGiveTheSameStableOrder) {
  std::vector<WordReplacement> list;
  // Sizes cycle through 1, 2 and 3, giving 15 entries of each, and the replacement text records
  // the starting position. The sorted list should therefore read 2, 5, ... 44, then 1, 4, ... 43,
  // then 0, 3, ... 42.
  for (int i = 0; i < 45; ++i) list.push_back({std::string(1 + i % 3, 'a'), std::to_string(i)});
  sort_replacements(list);
  for (size_t i = 1; i < list.size(); ++i) {
    ASSERT_GE(list[i - 1].from.size(), list[i].from.size());
    if (list[i - 1].from.size() == list[i].from.size()) {
      // Compared as numbers, because as text "11" would come before "8".
      EXPECT_LT(std::stoi(list[i - 1].to), std::stoi(list[i].to));
    }
  }
}

// In the unsorted order "pull" would be replaced first, giving "abri um puxar request", and the
// longer phrase would no longer be found.
TEST(SortReplacements, LongerPhraseAppliedFirstWins) {
  std::vector<WordReplacement> list = {{"pull", "puxar"}, {"pull request", "PR"}};
  sort_replacements(list);
  std::string text = "abri um pull request";
  // Each replacement works on the result of the one before, which is why the order of the list
  // decides the outcome.
  for (const auto& entry : list) text = replace_word(text, entry.from, entry.to);
  EXPECT_EQ(text, "abri um PR");
}

}  // namespace
}  // namespace velquin
