/*
 * Turns the ids of a TDT decode into timed pieces of text and one trimmed transcription. Each
 * token is looked up, filtered and given spaces for its word markers, then tested for a missing
 * space against the text accumulated so far, so the record has to be walked in emission order. The
 * accumulated text serves that test alone; the final text is joined from the finished pieces.
 */
#include "recognizer/token_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string_view>

#include "util/text.h"

namespace velquin {

namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kUnknownPiece = "<unk>";

std::string with_spaces_for_markers(std::string_view piece) {
  std::string text;
  text.reserve(piece.size());
  while (!piece.empty()) {
    if (piece.substr(0, kWordMarker.size()) == kWordMarker) {
      text += ' ';
      piece.remove_prefix(kWordMarker.size());
    } else {
      text += piece.front();
      piece.remove_prefix(1);
    }
  }
  return text;
}

bool is_letter(UChar32 c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

// Letters at the end of the text; `only` is the letter when there is one.
std::size_t trailing_letters(std::string_view text, UChar32& only) {
  std::size_t count = 0;
  int32_t position = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (position > 0) {
    UChar32 c = 0;
    U8_PREV(bytes, 0, position, c);
    if (c < 0 || !is_letter(c)) break;
    // The walk runs backwards and overwrites this each time, so the value is of use only when the
    // count is 1; with no letters it stays untouched.
    only = c;
    ++count;
  }
  return count;
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number written after a word keeps its distance from it ("room 12"),
// but not after a lone letter other than "a" ("x1").
bool needs_space_before_number(std::string_view accumulated, std::string_view text) {
  if (accumulated.empty() || text.starts_with(' ') || !all_ascii_digits(text)) return false;
  UChar32 only = 0;
  const std::size_t letters = trailing_letters(accumulated, only);
  // After "room 1" a piece "2" finds no trailing letters and joins on as "12"; after "a" it gets a
  // space, after "A" it does not.
  return letters >= 2 || (letters == 1 && only == 'a');
}

bool is_special_piece(std::string_view piece) {
  return piece.starts_with('<') && piece.ends_with('>') && piece != kUnknownPiece;
}

// Frame 10 with a hop of 160 at 16000 Hz gives 12800 / 16000 = 0.8 s.
float seconds_at(std::size_t frame, std::size_t hop_length, std::uint32_t sampling_rate) {
  return static_cast<float>(frame * hop_length * 8) / static_cast<float>(sampling_rate);
}

}  // namespace

TranscriptionResult assemble_token_text(const DecodingRecord& record, const Vocabulary& vocabulary,
                                        std::size_t hop_length, std::uint32_t sampling_rate) {
  TranscriptionResult result;
  std::string accumulated;
  for (const DecodedToken& token : record) {
    if (token.token_id >= vocabulary.size()) continue;
    const std::string& piece = vocabulary[token.token_id];
    // Skipped before the accumulated text changes, so a dropped piece between a word and a number
    // does not affect the spacing.
    if (is_special_piece(piece)) continue;
    std::string text = with_spaces_for_markers(piece);
    if (needs_space_before_number(accumulated, text)) text.insert(text.begin(), ' ');
    accumulated += text;
    // The text is moved away here, so it has to be appended to the accumulated text first.
    result.tokens.push_back(TimedToken{
        std::move(text), seconds_at(token.frame, hop_length, sampling_rate),
        seconds_at(token.frame + token.duration_index, hop_length, sampling_rate)});
  }
  result.text = join_token_texts(result.tokens);
  return result;
}

std::string join_token_texts(const std::vector<TimedToken>& tokens) {
  std::string joined;
  for (const TimedToken& token : tokens) joined += token.text;
  return std::string(text::trim(joined));
}

}  // namespace velquin
