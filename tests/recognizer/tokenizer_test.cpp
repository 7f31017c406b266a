// tokenizer.json: ids back to text through each decoder form, special and
// unknown ids skipped, and every malformed file refused with the load error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "isolated_dirs.h"
#include "recognizer/tokenizer.h"
#include "test_files.h"

namespace velquin {
namespace {

// Builds tokenizer.json texts out of string pieces, parses them, and checks what decoding gives or
// which error comes back. tokenizer_json puts a model, a decoder and an added-token list into one
// file text; the smaller helpers write single decoder objects for it. The tables of cases name
// their row in a trace, so a failure points to its case. Errors are expected at two stages: a
// malformed file fails in parse or load, while a well-formed one that describes runaway work
// parses and fails in decode.
std::string tokenizer_json(const std::string& model, const std::string& decoder = "null",
                           const std::string& added = "[]") {
  // The three arguments go in as raw JSON, neither escaped nor checked. A caller has to pass a
  // whole JSON value, which is why the default decoder is the word null, and the malformed cases
  // can use the same helper to plant broken values.
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":)" + added +
         R"(,"normalizer":null,"pre_tokenizer":null,"post_processor":null,"decoder":)" + decoder +
         R"(,"model":)" + model + "}";
}

const std::string kWordPieceModel =
    R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
    R"("max_input_chars_per_word":100,"vocab":{"[UNK]":0,"hello":1,"world":2,"##s":3,",":4,".":5}})";

// Sentencepiece-style pieces; the id is the position.
const std::string kUnigramModel =
    R"({"type":"Unigram","unk_id":0,"byte_fallback":true,"vocab":[)"
    R"(["<unk>",0],["\u2581Hel",-1],["lo",-1],["\u2581world",-1],["\u2581caf",-1],)"
    R"(["<0xC3>",0],["<0xA9>",0],["<0xF0>",0],["\u2581a\u2581b",-1],["\u2581",-1],["<pad>",0]]})";
// The enumerators count up in the order of the pieces in kUnigramModel, so marker is 9 and pad is
// 10. A piece added to one list has to be added at the same place in the other, or the cases
// decode different pieces than they name.
enum UnigramId : std::size_t { unk, hel, lo, world, caf, byte_c3, byte_a9, byte_f0, a_b, marker, pad };

// The ids 3, 0, 3 spell a double l: with <pad> between them the two are no repeat, whereas 1, 1 in
// a row collapses into one h.
const std::string kCharacterModel =
    R"({"type":"WordLevel","unk_token":"<unk>","vocab":{"<pad>":0,"h":1,"e":2,"l":3,"o":4,"|":5,"w":6}})";

// The order of the steps matters. Replace turns markers into spaces, ByteFallback turns pieces
// such as <0xC3> into bytes, and Fuse makes one token of everything. Strip then takes a single
// space off the start of the whole text; without Fuse it would take one off each token, and "
// world" would lose the space before it.
const std::string kLlamaDecoder =
    R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},)"
    R"({"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})";

// The fields follow a comma, so they must hold at least one member; an empty string would leave a
// trailing comma, which is not JSON.
std::string metaspace(const std::string& fields) {
  return R"({"type":"Metaspace","replacement":"\u2581",)" + fields + "}";
}

// The pattern is a whole JSON object, with String or Regex as its key, while the content is set
// between quotes here and so must already be escaped for JSON.
std::string replace(const std::string& pattern, const std::string& content) {
  return R"({"type":"Replace","pattern":)" + pattern + R"(,"content":")" + content + R"("})";
}

// The counts are upper bounds for each end of a token. With strip(3, 1) the piece "  a  " loses
// its two leading spaces and one trailing one, leaving "a ", so two of them decode to "a a ".
std::string strip(int start, int stop) {
  return R"({"type":"Strip","content":" ","start":)" + std::to_string(start) +
         R"(,"stop":)" + std::to_string(stop) + "}";
}

Tokenizer parsed(const std::string& json) {
  auto tokenizer = Tokenizer::parse(json);
  // The ASSERT macros return void and cannot be used in a function with a result, so the failure
  // is recorded with ADD_FAILURE, along with the parser's message.
  if (!tokenizer.ok()) ADD_FAILURE() << display_recognizer_error(tokenizer.error());
  return std::move(tokenizer).value();
}

struct DecodeCase {
  const char* name;
  std::string json;
  std::vector<std::size_t> ids;
  std::string text;
};

TEST(Tokenizer, DecodesThroughEachDecoderForm) {
  // The \t in the last piece is a JSON escape, so entry 4 holds a space, a tab and a space between
  // its letters; \s+ has to take all three as one match to give "a b".
  const std::string model_a_b_world =
      R"({"type":"WordLevel","vocab":{"  a  ":0," ":1,"axb":2,"abc":3,"a \t b":4}})";
  // Some rows turn on a detail. In "axb" the pattern x* matches empty before a, then takes the x;
  // the empty match right behind that x is dropped, so the result is "-a-b-" and not "-a--b-".
  // Strip with 1 and 5 turns "  a  " into " a", as only two trailing spaces exist, and the lone
  // space into nothing. For CTC, repeats merge before padding goes; the other way round, hello
  // would come out with one l.
  const DecodeCase cases[] = {
      {"no decoder: single spaces", tokenizer_json(kWordPieceModel), {1, 2, 3}, "hello world ##s"},
      {"WordPiece joins pieces, cleans punctuation",
       tokenizer_json(kWordPieceModel, R"({"type":"WordPiece","prefix":"##","cleanup":true})"),
       {1, 3, 4, 2, 5}, "hellos, world."},
      {"WordPiece without cleanup",
       tokenizer_json(kWordPieceModel, R"({"type":"WordPiece","prefix":"##","cleanup":false})"),
       {1, 4, 2}, "hello , world"},
      {"Metaspace always: the first token loses its marker",
       tokenizer_json(kUnigramModel, metaspace(R"("prepend_scheme":"always","split":true)")),
       {hel, lo, world}, "Hello world"},
      {"Metaspace first behaves the same",
       tokenizer_json(kUnigramModel, metaspace(R"("prepend_scheme":"first")")), {hel, lo, world},
       "Hello world"},
      {"Metaspace never keeps the leading space",
       tokenizer_json(kUnigramModel, metaspace(R"("prepend_scheme":"never")")), {hel, lo, world},
       " Hello world"},
      {"Metaspace from older files", tokenizer_json(kUnigramModel, metaspace(R"("add_prefix_space":false)")),
       {hel, world}, " Hel world"},
      {"Metaspace drops every marker of the first token",
       tokenizer_json(kUnigramModel, metaspace(R"("prepend_scheme":"always")")), {a_b, a_b}, "ab a b"},
      {"byte fallback spells the bytes", tokenizer_json(kUnigramModel, kLlamaDecoder),
       {caf, byte_c3, byte_a9, world}, "caf\xC3\xA9 world"},
      {"bytes that spell nothing give one U+FFFD each", tokenizer_json(kUnigramModel, kLlamaDecoder),
       {byte_f0, byte_c3, lo}, "\xEF\xBF\xBD\xEF\xBF\xBDlo"},
      {"Strip cuts at most what is there",
       tokenizer_json(model_a_b_world, R"({"type":"Sequence","decoders":[)" + strip(1, 5) + "]}"),
       {0, 1}, " a"},
      {"Strip without Fuse works token by token",
       tokenizer_json(model_a_b_world, strip(3, 1)), {0, 0}, "a a "},
      {"Replace a String", tokenizer_json(kUnigramModel, replace(R"({"String":"\u2581"})", "_")),
       {hel, lo}, "_Hello"},
      {"Replace a Regex", tokenizer_json(model_a_b_world, replace(R"({"Regex":"\\s+"})", " ")), {4}, "a b"},
      {"Replace an empty match, never twice at one place",
       tokenizer_json(model_a_b_world, replace(R"({"Regex":"x*"})", "-")), {2, 3}, "-a-b--a-b-c-"},
      {"Replace an empty String inserts everywhere",
       tokenizer_json(model_a_b_world, replace(R"({"String":""})", ".")), {3}, ".a.b.c."},
      {"CTC merges repeats, drops padding, spaces words",
       tokenizer_json(kCharacterModel, R"({"type":"CTC","pad_token":"<pad>","word_delimiter_token":"|","cleanup":true})"),
       {1, 1, 2, 3, 0, 3, 4, 5, 6, 4}, "hello wo"},
      {"a Sequence inside a Sequence",
       tokenizer_json(kUnigramModel, R"({"type":"Sequence","decoders":[{"type":"Sequence","decoders":[)" +
                                         metaspace(R"("prepend_scheme":"always")") + R"(]},{"type":"Fuse"}]})"),
       {hel, lo, world}, "Hello world"},
      {"no ids", tokenizer_json(kUnigramModel, kLlamaDecoder), {}, ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer = parsed(c.json);
    auto text = tokenizer.decode(c.ids);
    // A failed ASSERT leaves the whole test, so the text is not read when there is none; a wrong
    // text is only an EXPECT, and the rows after it still run.
    ASSERT_TRUE(text.ok()) << display_recognizer_error(text.error());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(Tokenizer, SkipsSpecialAndUnknownIds) {
  // The added tokens: 10 is <pad> (special), 11 a plain word that also
  // replaces the model's entry 2, and <unk> special too.
  const std::string added =
      R"([{"id":10,"content":"<pad>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
      R"({"id":2,"content":"\u2581there","special":false},)"
      R"({"id":0,"content":"<unk>","special":true}])";
  // Metaspace takes the marker off the first token it sees. The row that starts with unk expects
  // "Hel" without a leading space, which holds only if skipped ids are gone before the decoder
  // runs.
  const Tokenizer tokenizer =
      parsed(tokenizer_json(kUnigramModel, metaspace(R"("prepend_scheme":"always")"), added));
  // In the second row lo is id 2, whose model piece "lo" gives way to the added token, hence "Hel
  // there" and not "Hello". The ids 4000000000 and 99 lie past the eleven pieces and vanish
  // without an error.
  const struct {
    std::vector<std::size_t> ids;
    std::string text;
  } cases[] = {
      {{hel, pad, world}, "Hel world"},
      {{hel, lo}, "Hel there"},
      {{unk, hel, 4000000000u, 99}, "Hel"},
      {{pad, unk}, ""},
  };
  for (const auto& c : cases) {
    auto text = tokenizer.decode(c.ids);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(Tokenizer, ReadsTheFileFromDisk) {
  testing::TempDir dir;
  const auto path = dir.path() / "tokenizer.json";
  testing::write_file(path, tokenizer_json(kUnigramModel, kLlamaDecoder));
  auto tokenizer = Tokenizer::load(path);
  ASSERT_TRUE(tokenizer.ok()) << display_recognizer_error(tokenizer.error());
  const std::size_t ids[] = {hel, lo};
  // The pieces become " Hel" and "lo", are fused to " Hello", and lose the leading space.
  EXPECT_EQ(*tokenizer->decode(ids), "Hello");
}

struct MalformedCase {
  const char* name;
  std::string json;
  std::string reason;  // part of the detail
};

// A bad Regex is listed here because patterns are compiled while parsing, even inside a Sequence,
// so it surfaces at load and not at the first decode.
TEST(Tokenizer, RefusesMalformedFilesWithTheLoadError) {
  const std::string good = tokenizer_json(kWordPieceModel);
  // Depth is tried twice: 100000 brackets as the whole text, and 200 inside an otherwise good
  // file, both beyond the limit of 128. The NUL is built with std::string(1, '\0') because a
  // literal starting with \0 would append nothing.
  const MalformedCase cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "parse error"},
      {"empty", "", "parse error"},
      {"not an object", "[]", "no JSON object"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 128"},
      {"deep inside the decoder",
       tokenizer_json(kWordPieceModel, std::string(200, '[') + std::string(200, ']')), "nested deeper"},
      {"a NUL after the object", good + std::string(1, '\0') + "junk", "NUL"},
      {"no model", R"({"decoder":null})", "missing field `model`"},
      {"an unknown model", tokenizer_json(R"({"type":"Magic","vocab":{}})"), "unknown model type `Magic`"},
      {"vocab of the wrong shape", tokenizer_json(R"({"type":"WordPiece","vocab":[["a",0]]})"), "model.vocab"},
      {"a negative id", tokenizer_json(R"({"type":"BPE","vocab":{"a":-1},"merges":[]})"), "32-bit unsigned"},
      {"a fractional id", tokenizer_json(R"({"type":"BPE","vocab":{"a":1.5},"merges":[]})"), "32-bit unsigned"},
      {"an id past 32 bits", tokenizer_json(R"({"type":"BPE","vocab":{"a":4294967296},"merges":[]})"),
       "32-bit unsigned"},
      {"a Unigram entry without a score", tokenizer_json(R"({"type":"Unigram","vocab":[["a"]]})"), "[piece, score]"},
      {"added tokens not a list", tokenizer_json(kWordPieceModel, "null", "{}"), "`added_tokens` must be a list"},
      {"an added token without id", tokenizer_json(kWordPieceModel, "null", R"([{"content":"x"}])"), "`id`"},
      {"an added token's special not a flag",
       tokenizer_json(kWordPieceModel, "null", R"([{"id":1,"content":"x","special":"yes"}])"), "`special`"},
      {"a decoder that is no object", tokenizer_json(kWordPieceModel, "5"), "must be an object"},
      {"an unknown decoder", tokenizer_json(kWordPieceModel, R"({"type":"ByteLevel"})"),
       "unknown decoder type `ByteLevel`"},
      {"Strip with a text count", tokenizer_json(kWordPieceModel, R"({"type":"Strip","content":" ","start":"1","stop":0})"),
       "`start` must be an unsigned integer"},
      {"Strip without content", tokenizer_json(kWordPieceModel, R"({"type":"Strip","start":1,"stop":0})"),
       "missing field `content`"},
      {"a Metaspace replacement of two characters", tokenizer_json(kWordPieceModel, R"({"type":"Metaspace","replacement":"ab"})"),
       "single character"},
      {"an unknown prepend scheme",
       tokenizer_json(kWordPieceModel, metaspace(R"("prepend_scheme":"sometimes")")), "prepend_scheme"},
      {"a Replace pattern of another kind", tokenizer_json(kWordPieceModel, replace(R"({"Glob":"*"})", "")), "pattern"},
      {"a bad Regex", tokenizer_json(kWordPieceModel, replace(R"({"Regex":"(unclosed"})", "")), "bad Regex pattern"},
      {"a bad Regex deep in a Sequence",
       tokenizer_json(kWordPieceModel, R"({"type":"Sequence","decoders":[)" + replace(R"({"Regex":"[z-a]"})", "") + "]}"),
       "bad Regex pattern"},
      {"a Sequence of no list", tokenizer_json(kWordPieceModel, R"({"type":"Sequence","decoders":{}})"), "decoders"},
      {"a string that is not UTF-8", tokenizer_json(R"({"type":"WordLevel","vocab":{")" + std::string("\xC3\x28") + R"(":0}})"),
       "parse error"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokenizer = Tokenizer::parse(c.json);
    ASSERT_FALSE(tokenizer.ok());
    EXPECT_EQ(tokenizer.error().kind, RecognizerErrorKind::tokenizer);
    const std::string& detail = tokenizer.error().detail;
    EXPECT_TRUE(detail.starts_with("Failed to load tokenizer: ")) << detail;
    // Only a part of the detail is compared, which leaves the rest of the wording free to change.
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
  }
}

TEST(Tokenizer, RefusesFilesThatAreNoneOrTooLarge) {
  testing::TempDir dir;
  const auto huge = dir.path() / "huge.json";
  testing::write_file(huge, tokenizer_json(kWordPieceModel));
  // The file begins as a good tokenizer and is grown with zero bytes to one byte past the limit.
  // The expected message names the size, so the size check has to come before any parsing, which
  // would complain about something else.
  std::filesystem::resize_file(huge, kMaxTokenizerFileBytes + 1);
  const struct {
    std::filesystem::path path;
    const char* reason;
  } cases[] = {
      {huge, "larger than 67108864 bytes"},
      {dir.path() / "missing.json", "No such file or directory (os error 2)"},
      {dir.path(), "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto tokenizer = Tokenizer::load(c.path);
    ASSERT_FALSE(tokenizer.ok());
    EXPECT_EQ(tokenizer.error().detail, std::string("Failed to load tokenizer: ") + c.reason);
  }
}

// A file can describe work no decode should do: text that grows without
// end, a pattern that backtracks for ever. The decode fails instead.
TEST(Tokenizer, ADecodeThatWouldRunAwayFails) {
  std::string tripling;
  // An empty String matches at each gap and at both ends, so n characters become 3n + 2: "abc"
  // grows from 3 to 11 to 35 bytes. The thirteenth step would reach 6377291 bytes, past the limit
  // of 4194304; all 24 would need about a million million, so the check must act between or within
  // steps.
  for (int i = 0; i < 24; ++i) tripling += (i ? "," : "") + replace(R"({"String":""})", "xx");
  // Each a can match through either branch of (a|a?), and the final ! keeps $ from matching, so
  // the engine would try a number of paths that doubles with each letter. Oniguruma's retry limit
  // ends the search and supplies the reason.
  const std::string long_piece = std::string(64, 'a') + "!";
  const struct {
    const char* name;
    std::string json;
    const char* reason;
  } cases[] = {
      {"growing text", tokenizer_json(R"({"type":"WordLevel","vocab":{"abc":0}})",
                                      R"({"type":"Sequence","decoders":[)" + tripling + "]}"),
       "decoded text longer than 4194304 bytes"},
      {"backtracking",
       tokenizer_json(R"({"type":"WordLevel","vocab":{")" + long_piece + R"(":0}})",
                      replace(R"({"Regex":"^(a|a?)+$"})", "")),
       "retry-limit-in-match over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are well formed and must parse; the failure belongs to decode, with its own
    // prefix but the same error kind.
    const Tokenizer tokenizer = parsed(c.json);
    const std::size_t ids[] = {0};
    auto text = tokenizer.decode(ids);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, RecognizerErrorKind::tokenizer);
    EXPECT_TRUE(text.error().detail.starts_with("Failed to decode: ")) << text.error().detail;
    EXPECT_NE(text.error().detail.find(c.reason), std::string::npos) << text.error().detail;
  }
}

}  // namespace
}  // namespace velquin
