/*
 * Checks how a transcription is turned into the text to deliver: spoken names of punctuation
 * become marks, the user's replacements are applied, spacing is tidied, and fillers and repeats
 * are dropped. clean_up_text runs these passes together as CleanupSettings asks, while other tests
 * call one pass directly so that a failure points at it. The passes feed each other, so their
 * order is part of the expected results. Inputs are UTF-8 with Portuguese and English phrases
 * mixed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/cleanup.h"

namespace velquin {
namespace {

// The two switches are copied into CleanupSettings; its other fields keep their defaults, so no
// replacements take part.
struct Case {
  std::string input;
  bool spoken_punctuation;
  bool improve_phrasing;
  std::string expected;
};

// One row through all passes: in "hmm, eu eu acho que... que sim" the filler goes with its comma,
// the second "eu" and the second "que" go as repeats, and "sim" gets a capital because it now
// follows the dots, giving "Eu acho que... Sim".
TEST(CleanUp, PassesInOrder) {
  // A spoken line break survives spacing but not phrasing, which joins the words with single
  // spaces: "linha um\n linha dois" becomes "Linha um linha dois". Capitals may grow the text, as
  // "ß" becomes "SS". Text made only of fillers becomes empty.
  const std::vector<Case> cases = {
      {"ola vírgula tudo bem ponto de interrogação", true, false, "ola, tudo bem?"},
      {"ola vírgula tudo bem ponto de interrogação", false, false,
       "ola vírgula tudo bem ponto de interrogação"},
      {"Olá VÍRGULA tudo Ponto Final", true, false, "Olá, tudo."},
      {"a , b", true, false, "a, b"},
      {"a,b", true, false, "a, b"},
      {"fim .", true, false, "fim."},
      {"custa 3,50 reais,ok", true, false, "custa 3,50 reais, ok"},
      {"às 10:30.depois", true, false, "às 10:30. depois"},
      // Spoken, the comma has spaces on both sides, so it is not a number's.
      {"3 vírgula 50", true, false, "3, 50"},
      {"o total é 1.000. obrigado", true, true, "O total é 1.000. Obrigado"},
      {"ele disse abrir aspas ola fechar aspas", true, false, "ele disse\" ola\""},
      {"linha um nova linha linha dois", true, false, "linha um\n linha dois"},
      {"linha um nova linha linha dois", true, true, "Linha um linha dois"},
      {"hmm, eu eu acho que... que sim", true, true, "Eu acho que... Sim"},
      {"Éé, ok. então", true, true, "Ok. Então"},
      {"\"olá\" disse ela", true, true, "\"olá\" disse ela"},
      {"3 casas. boas", true, true, "3 casas. Boas"},
      {"hmm", true, true, ""},
      {"straße. ß", false, true, "Straße. SS"},
      {"a  \t  b", false, false, "a b"},
      {"question mark semicolon period", true, false, "?;."},
      {"ponto e vírgula ponto", true, false, ";."},
      {"end full stop new line next", true, false, "end.\n next"},
  };
  for (const Case& c : cases) {
    CleanupSettings settings;
    settings.spoken_punctuation = c.spoken_punctuation;
    settings.improve_phrasing = c.improve_phrasing;
    EXPECT_EQ(clean_up_text(c.input, settings), c.expected) << "input: " << c.input;
  }
}

// Plain spaces before a mark are removed and one is added after it, except before a quote or
// another mark: "ok?sim" becomes "ok? sim", while "?!" stays together. A quote loses the space
// before it but gains none after. Line breaks are kept, and trailing spaces go.
TEST(CleanUp, SpacingRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sim !", "sim!"},
      {"a   b", "a b"},
      {"a ,  b", "a, b"},
      {"oi,\"x\"", "oi,\"x\""},
      {"a\u00A0,b", "a\u00A0, b"},   // only U+0020 is removed before punctuation
      {"um . dois", "um. dois"},
      {"fim ", "fim"},
      {"x\n y", "x\n y"},
      {"a \"b\"", "a\"b\""},
      {"?!", "?!"},
      {"ok?sim", "ok? sim"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(space_punctuation(input), expected) << "input: " << input;
  }
}

// A mark belongs to a number only with a decimal digit directly on both sides. "3,50" stays whole,
// but "3 ,50" becomes "3, 50" since a space precedes the comma, and in "3,,5" neither comma has
// digits on both sides, so it becomes "3,, 5".
TEST(CleanUp, SpacingKeepsNumbersWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3,50", "3,50"},
      {"10:30", "10:30"},
      {"1.000", "1.000"},
      {"1.000.000,00", "1.000.000,00"},
      {"3.5!", "3.5!"},
      {"\u0663,\u0665\u0660", "\u0663,\u0665\u0660"},  // Arabic-Indic digits are digits too
      {"x\u00B2,3", "x\u00B2, 3"},  // a superscript two is not a decimal digit
      {"ok,tudo", "ok, tudo"},
      {"3,a", "3, a"},
      {"a,3", "a, 3"},
      {"3 ,50", "3, 50"},
      {"3, 50", "3, 50"},
      {"3,,5", "3,, 5"},
      {"3,\"5\"", "3,\"5\""},
      {"às 10:30,ok?sim 2.5", "às 10:30, ok? sim 2.5"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(space_punctuation(input), expected) << "input: " << input;
  }
}

// Calls the phrase pass alone, so the spaces around the mark are still there; space_punctuation
// removes them later. Longer phrases must win over those inside them: with "ponto" replaced first,
// "ponto de interrogação" would become ". de ?".
TEST(CleanUp, EverySpokenPunctuationPhrase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"antes ponto de interrogação depois", "antes ? depois"},
      {"antes ponto de exclamação depois", "antes ! depois"},
      {"antes exclamation point depois", "antes ! depois"},
      {"antes exclamation mark depois", "antes ! depois"},
      {"antes ponto e vírgula depois", "antes ; depois"},
      {"antes quebra de linha depois", "antes \n depois"},
      {"antes question mark depois", "antes ? depois"},
      {"antes fechar aspas depois", "antes \" depois"},
      {"antes abrir aspas depois", "antes \" depois"},
      {"antes dois pontos depois", "antes : depois"},
      {"antes ponto final depois", "antes . depois"},
      {"antes close quote depois", "antes \" depois"},
      {"antes open quote depois", "antes \" depois"},
      {"antes nova linha depois", "antes \n depois"},
      {"antes semicolon depois", "antes ; depois"},
      {"antes full stop depois", "antes . depois"},
      {"antes interrogação depois", "antes ? depois"},
      {"antes exclamação depois", "antes ! depois"},
      {"antes new line depois", "antes \n depois"},
      {"antes newline depois", "antes \n depois"},
      {"antes vírgula depois", "antes , depois"},
      {"antes period depois", "antes . depois"},
      {"antes comma depois", "antes , depois"},
      {"antes colon depois", "antes : depois"},
      {"antes ponto depois", "antes . depois"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(apply_spoken_punctuation(input), expected) << "input: " << input;
  }
}

// "pull request" is listed after "pull" and still goes first, or the result would be "puxar
// request". The blank key is skipped, so "NUNCA" appears nowhere.
TEST(CleanUp, UserReplacementsAfterPunctuationLongestFirstBlankSkipped) {
  // The defaults matter here: spoken punctuation is on, which makes the '?', and phrasing is off,
  // which leaves "abri" without a capital.
  CleanupSettings settings;
  settings.word_replacements = {{"   ", "NUNCA"},
                                {"pull", "puxar"},
                                {"pull request", "PR"},
                                {"ok ?", "certo?"},
                                {"abc", "1"},
                                {"xyz", "2"}};
  // "ok ?" exists only after the spoken-punctuation pass made the '?'.
  EXPECT_EQ(clean_up_text("abri um pull request ok ponto de interrogação pull", settings),
            "abri um PR certo? puxar");
  // Equal lengths go in the user's order: the first entry's output is what
  // the second sees.
  settings.word_replacements = {{"abc", "xyz"}, {"xyz", "fim"}};
  // "abc" becomes "xyz", and the second entry turns that into "fim".
  EXPECT_EQ(clean_up_text("abc", settings), "fim");
  settings.word_replacements = {{"xyz", "fim"}, {"abc", "xyz"}};
  // "xyz" is looked for first and not found. "abc" then becomes "xyz", which stays because each
  // entry is applied once.
  EXPECT_EQ(clean_up_text("abc", settings), "xyz");
}

// Words are compared without case or the marks around them, and a dropped word takes its marks
// along: "não, não!" keeps only the first, as "Não,". A hyphenated word counts as a different one,
// so "bem bem-vindo" stays, and pieces with no letters, such as "...", are not treated as repeats.
TEST(CleanUp, FillersAndRepeats) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ah eh uh er mm hmm hum uhm ãh éé fim", "Fim"},
      {"HMM... sim", "Sim"},
      {"\"hum\" não", "Não"},
      {"não, não!", "Não,"},
      {"bem bem-vindo", "Bem bem-vindo"},
      {"... ... sim", "... ... Sim"},
      {"eu eu eu", "Eu"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(improve_phrasing(input), expected) << "input: " << input;
  }
}

// The 25 phrases are the ones listed in the phrase test, and the 10 fillers are those in the first
// row of the filler test. A new entry needs a row there and a new count here. "ponto" has to stay
// last because longer phrases contain it.
TEST(CleanUp, TablesAsGiven) {
  EXPECT_EQ(spoken_punctuation_table().size(), 25u);
  EXPECT_EQ(spoken_punctuation_table().front().first, "ponto de interrogação");
  EXPECT_EQ(spoken_punctuation_table().back().first, "ponto");
  EXPECT_EQ(filler_words().size(), 10u);
}

}  // namespace
}  // namespace velquin
