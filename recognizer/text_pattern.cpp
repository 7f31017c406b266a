/*
 * Finds the matches of a pattern in a text, by plain substring search or through Oniguruma, behind
 * one interface. matches drives the scan, calling search again from where the last match ended; a
 * null regex_ is what sends search down the literal path. Spans are byte offsets into the whole
 * text.
 */
#include "recognizer/text_pattern.h"

#include <oniguruma.h>

#include <mutex>

namespace velquin {

namespace {

// Backtracking steps one search may take: far more than any tokenizer's
// pattern needs on a dictation, far less than a pathological pattern would
// spend on it.
constexpr unsigned long kRetryLimit = 1'000'000;

// Oniguruma has to be initialised with its encodings before the first compile; call_once covers
// patterns being compiled on several threads at once.
void initialise_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info = nullptr) {
  OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
  if (info) {
    onig_error_code_to_str(text, code, info);
  } else {
    onig_error_code_to_str(text, code);
  }
  return reinterpret_cast<const char*>(text);
}

std::size_t utf8_length_at(std::string_view text, std::size_t at) {
  // At the end of the text the answer is 1, which pushes the position in matches past text.size()
  // and so ends its loop.
  if (at >= text.size()) return 1;
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

struct TextPattern::Regex {
  regex_t* compiled = nullptr;
  ~Regex() {
    if (compiled) onig_free(compiled);
  }
};

// Defined here rather than in the header because destroying the unique_ptr needs the complete
// Regex type.
TextPattern::TextPattern(TextPattern&&) noexcept = default;
TextPattern& TextPattern::operator=(TextPattern&&) noexcept = default;
TextPattern::~TextPattern() = default;

TextPattern TextPattern::literal(std::string text) {
  TextPattern pattern;
  pattern.literal_ = std::move(text);
  return pattern;
}

Result<TextPattern> TextPattern::regex(std::string_view source) {
  initialise_oniguruma();
  auto regex = std::make_unique<Regex>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(source.data());
  const int status = onig_new(&regex->compiled, begin, begin + source.size(), ONIG_OPTION_NONE,
                              ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (status != ONIG_NORMAL) {
    // Keeps the destructor from passing a pattern that failed to compile to onig_free.
    regex->compiled = nullptr;
    return make_error(onig_message(status, &info));
  }
  TextPattern pattern;
  pattern.regex_ = std::move(regex);
  return pattern;
}

Result<std::optional<TextSpan>> TextPattern::search(std::string_view text, std::size_t from) const {
  if (!regex_) {
    const std::size_t at = text.find(literal_, from);
    if (at == std::string_view::npos) return std::optional<TextSpan>{};
    return std::optional<TextSpan>{TextSpan{at, at + literal_.size()}};
  }
  OnigRegion* region = onig_region_new();
  OnigMatchParam* param = onig_new_match_param();
  onig_initialize_match_param(param);
  onig_set_retry_limit_in_match_of_match_param(param, kRetryLimit);
  onig_set_retry_limit_in_search_of_match_param(param, kRetryLimit);
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  // The whole text is passed with the start set inside it, so look-behind and anchors still see
  // what precedes `from`, and the region's offsets count from the start of the text.
  const int found = onig_search_with_param(regex_->compiled, begin, end, begin + from, end, region,
                                           ONIG_OPTION_NONE, param);
  std::optional<TextSpan> span;
  if (found >= 0) {
    span = TextSpan{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
  }
  onig_free_match_param(param);
  onig_region_free(region, 1);
  // A mismatch is an ordinary empty answer; other negative codes, such as an exceeded retry limit,
  // are errors. The test comes after the two frees so that the error path releases them as well.
  if (found < 0 && found != ONIG_MISMATCH) return make_error(onig_message(found));
  return span;
}

Result<std::vector<TextSpan>> TextPattern::matches(std::string_view text) const {
  std::vector<TextSpan> spans;
  std::size_t from = 0;
  bool matched_before = false;
  std::size_t previous_end = 0;
  // The bound includes text.size() so that an empty match at the very end is found. For a* on
  // "baac" the spans are 0-0, 1-3 and 4-4: the empty match at 3 is dropped because the previous
  // match ended there.
  while (from <= text.size()) {
    auto found = search(text, from);
    if (!found) return make_error(found.error());
    if (!*found) break;
    const TextSpan span = **found;
    // An empty match where the previous match ended would be found forever.
    if (span.begin == span.end && matched_before && previous_end == span.end) {
      from += utf8_length_at(text, from);
      continue;
    }
    spans.push_back(span);
    from = span.end;
    previous_end = span.end;
    matched_before = true;
  }
  return spans;
}

}  // namespace velquin
