/*
 * Decodes the ids twice: once as a whole for the trimmed text, and once piece by piece for the
 * token list. The pieces are not trimmed, and a failed full decode returns before they are made.
 */
#include "recognizer/ctc_text.h"

#include "util/text.h"

namespace velquin {

RecognizerResult<TranscriptionResult> ctc_transcription(const Tokenizer& tokenizer,
                                                        std::span<const std::size_t> ids) {
  auto decoded = tokenizer.decode(ids);
  if (!decoded) return std::move(decoded).error();
  TranscriptionResult result;
  result.text = std::string(text::trim(*decoded));
  for (TokenPiece& piece : tokenizer.decode_prefix_pieces(ids)) {
    result.tokens.push_back(TimedToken{std::move(piece.text), 0.0f, 0.0f});
  }
  return result;
}

}  // namespace velquin
