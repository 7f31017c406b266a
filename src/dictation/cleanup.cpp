/*
 * Turns a raw transcript into readable text in a fixed chain of passes, each working on the output
 * of the one before. Spoken punctuation becomes marks, the user's replacements are applied,
 * spacing around marks is put right, and an optional last pass drops fillers and repeated words
 * and sets capitals. The character passes walk the text as code points paired with views of their
 * original bytes, so whatever a pass does not change is copied through byte for byte.
 */
#include "dictation/cleanup.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "engine/postprocess.h"
#include "util/text.h"

namespace velquin {

namespace {

// One character of a UTF-8 text: its code point (negative when ill-formed)
// and its bytes.
struct Character {
  UChar32 code;
  // A view into the scanned text, not a copy; that text must outlive the character.
  std::string_view bytes;
};

std::vector<Character> characters_of(std::string_view text) {
  std::vector<Character> out;
  out.reserve(text.size());
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c;
    // Moves the offset on by at least one byte and gives a negative code for an ill-formed
    // sequence, so the loop ends on any input and the bad bytes are kept as a character of their
    // own.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, length, c);
    out.push_back({c, text.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start))});
  }
  return out;
}

bool is_sentence_punctuation(UChar32 c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Any Unicode decimal digit, not only 0-9: the pass reads code points and
// their Unicode properties, and a number is a number in any script.
bool is_decimal_digit(UChar32 c) { return c >= 0 && u_isdigit(c); }

bool no_space_before(UChar32 c) { return c == '\n' || c == '"' || is_sentence_punctuation(c); }

bool is_filler_trim(UChar32 c) { return is_sentence_punctuation(c) || c == '"' || c == 0x2026; }

// Wider than is_decimal_digit: number signs such as ½ count too. The negative code of an
// ill-formed sequence is turned away before ICU sees it.
bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The result points into `word` itself, so it stays valid after the local character list is gone.
// It is empty when every character is stripped.
template <class Predicate>
std::string_view strip_ends(std::string_view word, Predicate strip) {
  std::vector<Character> chars = characters_of(word);
  size_t begin = 0, end = chars.size();
  while (begin < end && strip(chars[begin].code)) ++begin;
  while (end > begin && strip(chars[end - 1].code)) --end;
  if (begin == end) return {};
  const char* first = chars[begin].bytes.data();
  const char* last = chars[end - 1].bytes.data() + chars[end - 1].bytes.size();
  return std::string_view(first, static_cast<size_t>(last - first));
}

// Works on a string because one character may become several: "ß" gives "SS". The root locale
// keeps the result independent of the user's language, so "i" becomes "I" even on a Turkish
// system.
std::string upper_case(std::string_view character) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(character.data(), static_cast<int32_t>(character.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string upper;
  unicode.toUTF8String(upper);
  return upper;
}

}  // namespace

// Order matters: a phrase must stand before any shorter one it contains. Were "ponto" replaced
// first, "ponto final" would become ". final"; "semicolon" precedes "colon" for the same reason.
const std::vector<std::pair<std::string_view, std::string_view>>& spoken_punctuation_table() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"ponto de interrogação", "?"},
      {"ponto de exclamação", "!"},
      {"exclamation point", "!"},
      {"exclamation mark", "!"},
      {"ponto e vírgula", ";"},
      {"quebra de linha", "\n"},
      {"question mark", "?"},
      {"fechar aspas", "\""},
      {"abrir aspas", "\""},
      {"dois pontos", ":"},
      {"ponto final", "."},
      {"close quote", "\""},
      {"open quote", "\""},
      {"nova linha", "\n"},
      {"semicolon", ";"},
      {"full stop", "."},
      {"interrogação", "?"},
      {"exclamação", "!"},
      {"new line", "\n"},
      {"newline", "\n"},
      {"vírgula", ","},
      {"period", "."},
      {"comma", ","},
      {"colon", ":"},
      {"ponto", "."},
  };
  return table;
}

// Entries must be lower case and free of punctuation at the ends, because improve_phrasing reduces
// a word to that form before it looks here.
const std::vector<std::string_view>& filler_words() {
  static const std::vector<std::string_view> fillers = {"ah",  "eh",  "uh",  "er", "mm",
                                                        "hmm", "hum", "uhm", "ãh", "éé"};
  return fillers;
}

std::string apply_spoken_punctuation(std::string_view text) {
  std::string out(text);
  for (const auto& [phrase, replacement] : spoken_punctuation_table()) {
    out = replace_word(out, phrase, replacement);
  }
  return out;
}

std::string apply_word_replacements(std::string_view text,
                                    const std::vector<WordReplacement>& replacements) {
  std::vector<WordReplacement> usable;
  for (const WordReplacement& entry : replacements) {
    // A blank `from` names no word to look for, so the entry is left out.
    if (!text::trim(entry.from).empty()) usable.push_back(entry);
  }
  if (usable.size() > 1) sort_replacements(usable);
  std::string out(text);
  // The entries run one after another on the same text, so a later one can also match what an
  // earlier one wrote.
  for (const WordReplacement& entry : usable) out = replace_word(out, entry.from, entry.to);
  return out;
}

// One pass from left to right. "olá , mundo" becomes "olá, mundo": the space before the comma is
// skipped and the one after it kept. "a,b" becomes "a, b".
std::string space_punctuation(std::string_view text) {
  const std::vector<Character> chars = characters_of(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // The last character written is a space this pass inserted.
  bool inserted_space = false;
  for (size_t i = 0; i < chars.size(); ++i) {
    const UChar32 c = chars[i].code;
    const bool has_next = i + 1 < chars.size();
    // The 0 at the end of the text is not a digit, so a final mark never counts as inside a
    // number.
    const UChar32 next = has_next ? chars[i + 1].code : 0;
    // Takes back a space already written, including one this pass put in: in "a?!" the "?" adds a
    // space, and the "!" removes it again.
    if (is_sentence_punctuation(c)) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += chars[i].bytes;
      inserted_space = false;
      // Between two digits it is part of a number (3,50, 10:30, 1.000).
      const bool inside_number =
          i > 0 && is_decimal_digit(chars[i - 1].code) && is_decimal_digit(next);
      if (has_next && !inside_number && !is_white_space(next) && next != '"') {
        out += ' ';
        inserted_space = true;
      }
    } else if (c == ' ' || c == '\t') {
      // The flag is also set by the branch below, so a run of spaces and tabs comes out as one
      // space.
      if (inserted_space) continue;
      if (has_next && no_space_before(next)) continue;
      out += ' ';
      inserted_space = true;
    } else {
      out += chars[i].bytes;
      inserted_space = false;
    }
  }
  // A run of spaces at the start has been written as one space, which is removed here.
  return std::string(text::trim(out));
}

std::string improve_phrasing(std::string_view text) {
  // Words at runs of white space.
  std::vector<std::string_view> words;
  {
    const std::vector<Character> chars = characters_of(text);
    const char* word_start = nullptr;
    for (const Character& ch : chars) {
      if (is_white_space(ch.code)) {
        if (word_start) {
          // Both pointers lie in `text`, so their distance is the word's length in bytes.
          words.emplace_back(word_start, static_cast<size_t>(ch.bytes.data() - word_start));
          word_start = nullptr;
        }
      } else if (!word_start) {
        word_start = ch.bytes.data();
      }
    }
    // The last word has no white space after it to close it.
    if (word_start) {
      words.emplace_back(word_start, static_cast<size_t>(text.data() + text.size() - word_start));
    }
  }

  const auto& fillers = filler_words();
  std::vector<std::string_view> kept;
  std::string last_reduced;
  for (std::string_view word : words) {
    // Two reduced forms serve two tests: this one loses only punctuation at its ends, so "Hum,"
    // matches the filler "hum"; the one below loses everything that is not a letter or number.
    const std::string key = text::to_lower(strip_ends(word, is_filler_trim));
    // A filler leaves last_reduced untouched, so the words on either side of it still meet: "casa
    // uh casa" becomes "casa".
    if (std::find(fillers.begin(), fillers.end(), key) != fillers.end()) continue;
    std::string reduced =
        text::to_lower(strip_ends(word, [](UChar32 c) { return !is_alphanumeric(c); }));
    // The first of a repeated pair stays, with its own punctuation: "não, Não." keeps "não,". A
    // word without letters or digits, such as "-", reduces to nothing and is never taken for a
    // repeat.
    if (!kept.empty() && !last_reduced.empty() && last_reduced == reduced) continue;
    kept.push_back(word);
    last_reduced = std::move(reduced);
  }

  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += kept[i];
  }

  std::string out;
  out.reserve(joined.size());
  // Starts as true so that the first word gets a capital as well.
  bool capital_pending = true;
  for (const Character& ch : characters_of(joined)) {
    const UChar32 c = ch.code;
    if (capital_pending && c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
      out += upper_case(ch.bytes);
      capital_pending = false;
      continue;
    }
    out += ch.bytes;
    if (c == '.' || c == '!' || c == '?') {
      capital_pending = true;
    } else if (!is_white_space(c)) {
      // Any other visible character ends the wait: in "3.50 reais" the "." asks for a capital, the
      // "5" cancels it, and "reais" stays lower case. White space leaves the wait on, so "fim. ok"
      // gives "Fim. Ok".
      capital_pending = false;
    }
  }
  return out;
}

std::string clean_up_text(std::string_view trimmed, const CleanupSettings& settings) {
  std::string out(trimmed);
  // Runs before the spacing pass, which closes the gap a spoken mark leaves: "olá vírgula mundo"
  // becomes "olá , mundo" and then "olá, mundo".
  if (settings.spoken_punctuation) out = apply_spoken_punctuation(out);
  out = apply_word_replacements(out, settings.word_replacements);
  // Follows the replacements so that marks they bring in are spaced too.
  out = space_punctuation(out);
  // Comes last because its capitals depend on the sentence marks the earlier passes have set.
  if (settings.improve_phrasing) out = improve_phrasing(out);
  return out;
}

}  // namespace velquin
