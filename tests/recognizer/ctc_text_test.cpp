// The CTC text is the decode of all collapsed ids; the prefix pieces only
// make the timed tokens. A decoder that rewrites what it produced before
// (byte fallback completing a character) shows the difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recognizer/ctc_text.h"

namespace velquin {
namespace {

// The decoder is spliced in as raw JSON. A token's id is its position in vocab: 0 is "caf" with a
// word marker, 1 and 2 are the two UTF-8 bytes of "é", 3 is "world" with a marker, 4 is "ab" and 5
// the special pad.
std::string with_decoder(const std::string& decoder) {
  return R"({"added_tokens":[{"id":5,"content":"<pad>","special":true}],"decoder":)" + decoder +
         R"(,"model":{"type":"Unigram","vocab":[["\u2581caf",0],["<0xC3>",0],["<0xA9>",0],)"
         R"(["\u2581world",0],["ab",0],["<pad>",0]]}})";
}

// ByteFallback must come before Fuse, since it joins neighbouring byte tokens. Strip then drops
// one leading space: ids 0 to 3 give " café world", then "café world".
const std::string kLlama = with_decoder(
    R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},)"
    R"({"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})");
// Replacement characters become x once fused, so a completed character makes
// the text shorter and the earlier byte count ends inside it.
const std::string kMarkedBytes = with_decoder(
    R"({"type":"Sequence","decoders":[{"type":"ByteFallback"},{"type":"Fuse"},)"
    R"({"type":"Replace","pattern":{"String":"\uFFFD"},"content":"x"}]})");
// The first word's marker gives no space, later ones do, so ids 0 and 3 become "caf world".
const std::string kMetaspace =
    with_decoder(R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always"})");
// Without a decoder the tokens are joined by spaces.
const std::string kNoDecoder = with_decoder("null");

// In pieces, token_index is a position in ids, not a vocabulary id: ids 5, 4, 5, 4 give pieces at
// 1 and 3.
struct CtcCase {
  const char* name;
  const std::string& json;
  std::vector<std::size_t> ids;
  std::string text;
  std::vector<TokenPiece> pieces;
};

TEST(CtcText, TextIsTheFullDecodeAndPiecesFollowThePrefixes) {
  // In the second case id 1 alone decodes to "x", one byte. Adding id 2 gives the two-byte "é",
  // whose middle that count hits, so no piece comes out; id 4 then adds "ab". Joined pieces would
  // read "xab", not the expected text.
  const CtcCase cases[] = {
      {"bytes completed by a later token", kLlama, {0, 1, 2, 3}, "caf\xC3\xA9 world",
       {{0, "caf"}, {1, "\xEF\xBF\xBD"}, {3, " world"}}},
      {"a byte count inside a character", kMarkedBytes, {1, 2, 4}, "\xC3\xA9" "ab", {{0, "x"}, {2, "ab"}}},
      {"a leading-space word", kMetaspace, {0, 3}, "caf world", {{0, "caf"}, {1, " world"}}},
      {"special ids skipped", kNoDecoder, {5, 4, 5, 4}, "ab ab", {{1, "ab"}, {3, " ab"}}},
      {"no ids", kLlama, {}, "", {}},
  };
  for (const CtcCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokenizer = Tokenizer::parse(c.json);
    ASSERT_TRUE(tokenizer.ok()) << display_recognizer_error(tokenizer.error());
    auto result = ctc_transcription(*tokenizer, c.ids);
    ASSERT_TRUE(result.ok()) << display_recognizer_error(result.error());
    EXPECT_EQ(result->text, c.text);
    const std::vector<TokenPiece> pieces = tokenizer->decode_prefix_pieces(c.ids);
    // Both sizes are asserted before the loop because it indexes all three lists together.
    ASSERT_EQ(pieces.size(), c.pieces.size());
    ASSERT_EQ(result->tokens.size(), c.pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].token_index, c.pieces[i].token_index) << i;
      EXPECT_EQ(pieces[i].text, c.pieces[i].text) << i;
      EXPECT_EQ(result->tokens[i].text, c.pieces[i].text) << i;
    }
  }
}

TEST(CtcText, AFailingDecodeIsTheError) {
  std::string growing;
  for (int i = 0; i < 24; ++i) {
    growing += std::string(i ? "," : "") + R"({"type":"Replace","pattern":{"String":""},"content":"xx"})";
  }
  // The parse must succeed, so that the error checked below can only come from decoding.
  auto tokenizer = Tokenizer::parse(with_decoder(R"({"type":"Sequence","decoders":[)" + growing + "]}"));
  ASSERT_TRUE(tokenizer.ok()) << display_recognizer_error(tokenizer.error());
  const std::size_t ids[] = {4};
  auto result = ctc_transcription(*tokenizer, ids);
  ASSERT_FALSE(result.ok());
  // The prefix is 35 characters long; whatever detail follows it is left unchecked.
  EXPECT_EQ(display_recognizer_error(result.error()).substr(0, 35), "Tokenizer error: Failed to decode: ");
}

}  // namespace
}  // namespace velquin
