#include "engine/postprocess.h"

#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "util/text.h"

namespace velquin {

namespace {

bool is_word_byte(unsigned char byte) {
  return byte >= 0x80 || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '_';
}

// The whole text lower-cased at once (so context-dependent mappings such as a
// word-final sigma come out as they do for the phrase), with the record of
// which input bytes became which output bytes.
struct LoweredText {
  std::string text;
  icu::Edits edits;
  bool ok = false;
};

LoweredText lower_with_edits(std::string_view input) {
  LoweredText lowered;
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<int32_t>(input.size());
  // Lower-casing grows a text by at most three times (U+0130 and friends
  // stay well within that); retry once with the exact size if it is not.
  lowered.text.resize(input.size() * 3 + 16);
  int32_t written = icu::CaseMap::utf8ToLower(
      "", 0, input.data(), length, lowered.text.data(), static_cast<int32_t>(lowered.text.size()),
      &lowered.edits, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    lowered.edits.reset();
    lowered.text.resize(static_cast<size_t>(written));
    written = icu::CaseMap::utf8ToLower("", 0, input.data(), length, lowered.text.data(), written,
                                        &lowered.edits, status);
  }
  if (U_FAILURE(status)) return lowered;
  lowered.text.resize(static_cast<size_t>(written));
  lowered.ok = true;
  return lowered;
}

size_t next_character(std::string_view text, size_t offset) {
  auto index = static_cast<int32_t>(offset);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()),
          c);
  (void)c;
  return static_cast<size_t>(index);
}

}  // namespace

std::string replace_word(std::string_view text, std::string_view phrase,
                         std::string_view replacement) {
  const std::string_view trimmed = text::trim(phrase);
  if (trimmed.empty() || trimmed.size() > text.size()) return std::string(text);

  const std::string lowered_phrase = text::to_lower(trimmed);
  LoweredText lowered = lower_with_edits(text);
  if (!lowered.ok || lowered_phrase.empty() ||
      lowered.text.find(lowered_phrase) == std::string::npos) {
    return std::string(text);
  }

  // Positions are those of the input: each input character is mapped to where
  // its lower-case form starts, and a match must end exactly where some input
  // character's lower-case form ends.
  icu::Edits::Iterator map = lowered.edits.getFineIterator();
  std::string output;
  output.reserve(text.size());
  size_t position = 0;
  while (position < text.size()) {
    const size_t next = next_character(text, position);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start =
        map.destinationIndexFromSourceIndex(static_cast<int32_t>(position), status);
    if (U_SUCCESS(status) &&
        lowered.text.compare(static_cast<size_t>(start), lowered_phrase.size(), lowered_phrase) ==
            0) {
      const auto lowered_end = static_cast<int32_t>(static_cast<size_t>(start) +
                                                    lowered_phrase.size());
      const int32_t end = map.sourceIndexFromDestinationIndex(lowered_end, status);
      const bool aligned =
          U_SUCCESS(status) && map.destinationIndexFromSourceIndex(end, status) == lowered_end &&
          U_SUCCESS(status) && static_cast<size_t>(end) > position;
      if (aligned) {
        const auto end_offset = static_cast<size_t>(end);
        const bool free_before =
            position == 0 || !is_word_byte(static_cast<unsigned char>(text[position - 1]));
        const bool free_after =
            end_offset >= text.size() || !is_word_byte(static_cast<unsigned char>(text[end_offset]));
        if (free_before && free_after) {
          output.append(replacement);
          position = end_offset;
          continue;
        }
      }
    }
    output.append(text.substr(position, next - position));
    position = next;
  }
  return output;
}

void sort_replacements(std::vector<WordReplacement>& replacements) {
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const WordReplacement& a, const WordReplacement& b) {
                     return a.from.size() > b.from.size();
                   });
}

}  // namespace velquin
