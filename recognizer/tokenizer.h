#pragma once
// A reader of the Hugging Face tokenizer.json format, kept to what the CTC
// recognizer needs: turning token ids back into text, special tokens skipped,
// through the file's decoder section. Token ids come from the model's vocab
// (WordPiece, WordLevel and BPE maps, Unigram lists) and the added tokens.
// Decoders read: WordPiece, Metaspace, ByteFallback, Fuse, Strip, Replace
// (String or Regex pattern, Oniguruma syntax), CTC and Sequence of those;
// without a decoder the token texts are joined with single spaces.
//
// For the CTC text: the transcription text is the full decode of the
// collapsed ids. Prefix decodes cannot rebuild it piece by piece: a decoder
// may rewrite text it already produced (byte fallback joins bytes once the
// character is complete; a Metaspace prefix drops the first token's marker),
// so differences of their lengths are not the text. decode_prefix_pieces
// gives the per-token pieces for the timed tokens only; ctc_transcription
// (ctc_text.h) puts both together.
//
// Threading: a loaded Tokenizer is immutable; decode may run on any thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recognizer/recognizer_error.h"

namespace velquin {

// Real files are about 412 KB.
inline constexpr std::size_t kMaxTokenizerFileBytes = std::size_t{64} << 20;
// Arrays and objects inside one another; real files nest about six deep.
inline constexpr std::size_t kMaxTokenizerNesting = 128;

class TokenDecoder;
struct TokenizerVocab;

// The piece a token added to the decoded text when the prefix ending with
// it was decoded; `token_index` is its position in the ids.
struct TokenPiece {
  std::size_t token_index = 0;
  std::string text;
};

class Tokenizer {
 public:
  // The file at `path`, at most kMaxTokenizerFileBytes long. Errors are of
  // the tokenizer kind: "Failed to load tokenizer: {}" with the reason.
  static RecognizerResult<Tokenizer> load(const std::filesystem::path& path);
  // The same over the file's content.
  static RecognizerResult<Tokenizer> parse(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The text of the ids, special tokens and unknown ids skipped. Errors are
  // of the tokenizer kind: "Failed to decode: {}".
  RecognizerResult<std::string> decode(std::span<const std::size_t> ids) const;

  // For k = 1 … n the first k ids are decoded; when that text is longer than
  // the previous successful prefix's, the bytes beyond the previous length
  // (from the next character boundary) are token k's piece. A prefix that
  // fails to decode gives no piece and is not remembered.
  std::vector<TokenPiece> decode_prefix_pieces(std::span<const std::size_t> ids) const;

 private:
  Tokenizer(std::unique_ptr<TokenizerVocab> vocab, std::unique_ptr<TokenDecoder> decoder);

  std::unique_ptr<TokenizerVocab> vocab_;
  std::unique_ptr<TokenDecoder> decoder_;  // null: join with single spaces
};

}  // namespace velquin
