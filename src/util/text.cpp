/*
 * Walks UTF-8 one code point at a time for trimming, checking and repair, and leaves lower-casing
 * to ICU's own string type. Offsets are int32_t, as ICU takes them, so a text's size must fit that
 * type.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velquin::text {

namespace {

// Decodes the code point starting at `offset`; an ill-formed sequence reads as
// a negative value, which is never white space.
UChar32 code_point_at(std::string_view text, int32_t& offset) {
  UChar32 c;
  // The macro moves `offset` forward even over an ill-formed sequence, so the loops built on this
  // function come to an end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()),
          c);
  return c;
}

}  // namespace

std::string_view trim(std::string_view text) {
  int32_t begin = 0;
  while (begin < static_cast<int32_t>(text.size())) {
    int32_t next = begin;
    UChar32 c = code_point_at(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = static_cast<int32_t>(text.size());
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // `begin` is the lower bound of the step back, so it cannot enter what the first loop trimmed.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  // The result is a view into the caller's text and lives no longer than it; a text of white space
  // alone gives an empty view.
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // 'A' is 65 and 'a' is 97, hence 32. Bytes outside A to Z stay as they are, so accented
    // letters must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  int32_t offset = 0;
  while (offset < static_cast<int32_t>(text.size())) {
    if (code_point_at(text, offset) < 0) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  int32_t offset = 0;
  while (offset < static_cast<int32_t>(text.size())) {
    const int32_t start = offset;
    if (code_point_at(text, offset) < 0) {
      // These are the three bytes of U+FFFD, so the result can outgrow the input: "a", a stray
      // 0xFF and "b" turn from 3 bytes into 5.
      repaired += "\xEF\xBF\xBD";
    } else {
      repaired.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
    }
  }
  return repaired;
}

}  // namespace velquin::text
