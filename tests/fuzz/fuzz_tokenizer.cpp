// tokenizer.json over any bytes: a load either fails with the load error or
// gives a tokenizer whose decodes of a few ids (the first bytes of the input
// and some small ones) fail with the decode error or give valid UTF-8; the
// prefix pieces are valid UTF-8 too, and the CTC text is the trimmed decode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "recognizer/ctc_text.h"
#include "recognizer/tokenizer.h"
#include "util/text.h"

using velquin::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velquin::fuzz::text_of(data, size);
  const auto tokenizer = velquin::Tokenizer::parse(bytes);
  if (!tokenizer) {
    expect(tokenizer.error().kind == velquin::RecognizerErrorKind::tokenizer, "a bad file is a tokenizer error");
    expect(tokenizer.error().detail.starts_with("Failed to load tokenizer: "), "a bad file gives the load error");
    return 0;
  }
  std::vector<std::size_t> ids = {0, 1, 2, 3, 1, 4, 5, 6};
  for (std::size_t i = 0; i < size && i < 8; ++i) ids.push_back(data[i] % 16);

  const auto text = tokenizer->decode(ids);
  const auto ctc = velquin::ctc_transcription(*tokenizer, ids);
  expect(text.ok() == ctc.ok(), "the CTC text fails exactly when the decode does");
  if (!text) {
    expect(text.error().detail.starts_with("Failed to decode: "), "a failed decode gives the decode error");
    return 0;
  }
  expect(velquin::text::is_valid_utf8(*text), "a decode is valid UTF-8");
  expect(ctc->text == velquin::text::trim(*text), "the CTC text is the trimmed decode");
  for (const velquin::TokenPiece& piece : tokenizer->decode_prefix_pieces(ids)) {
    expect(piece.token_index < ids.size(), "a piece belongs to one of the ids");
    expect(!piece.text.empty() && velquin::text::is_valid_utf8(piece.text), "a piece is valid UTF-8");
  }
  return 0;
}
