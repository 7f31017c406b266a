// The TDT record as text: word markers, the space before a number after a
// word, special pieces, ids beyond the vocabulary, the times, the final trim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recognizer/token_text.h"

namespace velquin {
namespace {

const std::string kMarker = "\xE2\x96\x81";

// One token per piece, each on its own frame with duration index 1.
TranscriptionResult assemble(const std::vector<std::string>& pieces) {
  Vocabulary vocabulary(pieces.begin(), pieces.end());
  DecodingRecord record;
  for (std::size_t id = 0; id < pieces.size(); ++id) record.push_back({id, id, 1});
  return assemble_token_text(record, vocabulary, 160, 16000);
}

struct TextCase {
  std::vector<std::string> pieces;
  std::string text;
};

TEST(TokenText, AssemblesPiecesIntoText) {
  const TextCase cases[] = {
      {{kMarker + "Hel", "lo", kMarker + "world"}, "Hello world"},
      // A number after a word of two or more letters, or after "a".
      {{"model", "3"}, "model 3"},
      {{"a", "5"}, "a 5"},
      {{"x", "1"}, "x1"},
      {{"A", "1"}, "A1"},
      {{"room", "12"}, "room 12"},
      {{"1", "2"}, "12"},
      {{"caf\xC3\xA9", "4"}, "caf\xC3\xA9 4"},
      {{"word", kMarker + "7"}, "word 7"},
      {{"ab", "7b"}, "ab7b"},
      {{"3"}, "3"},
      {{"x-ab", "3"}, "x-ab 3"},
      // Special pieces are dropped; <unk> stays.
      {{kMarker + "hi", "<pad>", "<|endoftext|>", kMarker + "<unk>"}, "hi <unk>"},
      {{"<>", "<", "ok>"}, "<ok>"},
      {{"room", ""}, "room"},
      {{kMarker, kMarker + kMarker}, ""},
  };
  for (const TextCase& c : cases) {
    std::string name;
    for (const std::string& piece : c.pieces) name += "[" + piece + "]";
    SCOPED_TRACE(name);
    EXPECT_EQ(assemble(c.pieces).text, c.text);
  }
}

TEST(TokenText, AnEmptyPieceAfterAWordBecomesASpace) {
  const TranscriptionResult result = assemble({"room", "", "x"});
  ASSERT_EQ(result.tokens.size(), 3u);
  EXPECT_EQ(result.tokens[1].text, " ");
  EXPECT_EQ(result.text, "room x");
}

TEST(TokenText, DroppedTokensLeaveNoTraceAndKeptOnesCarryTheirTimes) {
  const Vocabulary vocabulary = {kMarker + "one", "<s>", kMarker + "two", "<blank>"};
  const DecodingRecord record = {
      {0, 0, 2}, {1, 3, 1}, {9, 4, 1}, {2, 5, 0}, {2, 5, 3},
  };
  const TranscriptionResult result = assemble_token_text(record, vocabulary, 160, 16000);
  ASSERT_EQ(result.tokens.size(), 3u);
  EXPECT_EQ(result.text, "one two two");
  const struct {
    float start_s;
    float end_s;
  } times[] = {{0.0f, 0.16f}, {0.4f, 0.4f}, {0.4f, 0.64f}};
  for (std::size_t i = 0; i < result.tokens.size(); ++i) {
    EXPECT_FLOAT_EQ(result.tokens[i].start_s, times[i].start_s) << i;
    EXPECT_FLOAT_EQ(result.tokens[i].end_s, times[i].end_s) << i;
  }
}

TEST(TokenText, JoinTrimsUnicodeWhiteSpace) {
  const std::vector<TimedToken> tokens = {
      {"\t\n\xC2\xA0 ", 0, 0}, {"a", 0, 0}, {" b", 0, 0}, {"\r\xE3\x80\x80", 0, 0}};
  EXPECT_EQ(join_token_texts(tokens), "a b");
  EXPECT_EQ(join_token_texts({}), "");
}

}  // namespace
}  // namespace velquin
