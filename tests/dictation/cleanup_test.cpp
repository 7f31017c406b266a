#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/cleanup.h"

namespace velquin {
namespace {

struct Case {
  std::string input;
  bool spoken_punctuation;
  bool improve_phrasing;
  std::string expected;
};

TEST(CleanUp, PassesInOrder) {
  const std::vector<Case> cases = {
      {"ola vírgula tudo bem ponto de interrogação", true, false, "ola, tudo bem?"},
      {"ola vírgula tudo bem ponto de interrogação", false, false,
       "ola vírgula tudo bem ponto de interrogação"},
      {"Olá VÍRGULA tudo Ponto Final", true, false, "Olá, tudo."},
      {"a , b", true, false, "a, b"},
      {"a,b", true, false, "a, b"},
      {"fim .", true, false, "fim."},
      {"3.5", true, false, "3. 5"},
      {"10:30", true, false, "10: 30"},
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

TEST(CleanUp, UserReplacementsAfterPunctuationLongestFirstBlankSkipped) {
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
  EXPECT_EQ(clean_up_text("abc", settings), "fim");
  settings.word_replacements = {{"xyz", "fim"}, {"abc", "xyz"}};
  EXPECT_EQ(clean_up_text("abc", settings), "xyz");
}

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

TEST(CleanUp, TablesAsGiven) {
  EXPECT_EQ(spoken_punctuation_table().size(), 25u);
  EXPECT_EQ(spoken_punctuation_table().front().first, "ponto de interrogação");
  EXPECT_EQ(spoken_punctuation_table().back().first, "ponto");
  EXPECT_EQ(filler_words().size(), 10u);
}

}  // namespace
}  // namespace velquin
