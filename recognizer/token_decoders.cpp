/*
 * Builds the decoder that a tokenizer.json section describes and uses it to turn token strings
 * into pieces of readable text. from_json picks a builder by the section's `type`, the builder
 * checks the members through DecoderFields, and the finished decoder keeps its own copies of the
 * settings. Every decoder takes a list of tokens and returns a list, so a sequence can pass the
 * output of one step to the next. Decoders that insert or substitute text count their output
 * against a byte budget and fail rather than exceed it.
 */
#include "recognizer/token_decoders.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "recognizer/text_pattern.h"
#include "util/text.h"

namespace velquin {

namespace {

using nlohmann::json;

// What one decoder may still write in one decode: kMaxDecodedBytes less the
// bytes of the tokens it has finished. The tokens handed to a decode hold at
// most that many, so only a decoder that grows the text can run out.
class ByteBudget {
 public:
  // Cannot wrap below zero: keep refuses anything larger than the room left, so kept_ stays at or
  // under the maximum.
  std::size_t room() const { return kMaxDecodedBytes - kept_; }

  Result<void> keep(std::size_t bytes) {
    if (bytes > room()) return exhausted();
    kept_ += bytes;
    return ok_result();
  }

  static Error exhausted() {
    return make_error("decoded text longer than " + std::to_string(kMaxDecodedBytes) + " bytes");
  }

 private:
  std::size_t kept_ = 0;
};

// `text` with every match of `pattern` replaced by `content`, at most `room`
// bytes of it.
Result<std::string> replace_all(std::string_view text, const TextPattern& pattern,
                                std::string_view content, std::size_t room) {
  // All spans are found in the original text before anything is written, so inserted content is
  // never searched again.
  auto spans = pattern.matches(text);
  if (!spans) return make_error(spans.error());
  std::string replaced;
  std::size_t kept_from = 0;
  auto append = [&](std::string_view part) {
    // Written as a subtraction so that adding sizes cannot overflow; `replaced` never grows past
    // `room`, so the difference cannot wrap either.
    if (part.size() > room - replaced.size()) return false;
    replaced.append(part);
    return true;
  };
  // Copies the stretch before each match, then the content, and resumes after the match. With "--"
  // replaced by " ", "a--b" has the match 1-3 and is built from "a", " " and "b".
  for (const TextSpan& span : *spans) {
    if (!append(text.substr(kept_from, span.begin - kept_from)) || !append(content)) {
      return ByteBudget::exhausted();
    }
    kept_from = span.end;
  }
  if (!append(text.substr(kept_from))) return ByteBudget::exhausted();
  return replaced;
}

Result<std::string> replace_literal(std::string_view text, std::string from, std::string_view to,
                                    std::size_t room) {
  return replace_all(text, TextPattern::literal(std::move(from)), to, room);
}

// The spacing a word-piece join leaves around punctuation and English
// contractions, undone. Every repair shortens the text.
std::string cleanup(std::string text) {
  // Repairs run in this order, each on the result of the one before. " do not" needs its leading
  // space, so a text that starts with "do not" is left alone.
  static constexpr std::pair<std::string_view, std::string_view> kRepairs[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},        {" ,", ","},     {" ' ", "'"},    {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (const auto& [from, to] : kRepairs) {
    // The result is dereferenced unchecked because it cannot be an error: a literal search does
    // not fail, and a replacement shorter than its match always fits in the current length.
    text = std::move(*replace_literal(text, std::string(from), to, text.size()));
  }
  return text;
}

// Bytes 0x80 to 0xBF, which have the top bits 10, continue a character; counting the other bytes
// counts characters.
bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Reads the members of one decoder object, naming it in every complaint.
class DecoderFields {
 public:
  // Keeps a reference to the JSON object, so an instance must not outlive the section it reads.
  DecoderFields(const json& object, std::string_view type) : object_(object), owner_(type) {}

  // An absent member yields the fallback, or an error when there is none. A member of the wrong
  // type is an error even where a fallback exists.
  Result<std::string> string(const char* key, std::optional<std::string> fallback = {}) const {
    const json* value = find(key);
    if (!value) return fallback ? Result<std::string>(*fallback) : missing(key);
    if (!value->is_string()) return wrong(key, "a string");
    return value->get<std::string>();
  }

  Result<bool> boolean(const char* key, bool fallback) const {
    const json* value = find(key);
    if (!value) return fallback;
    if (!value->is_boolean()) return wrong(key, "a boolean");
    return value->get<bool>();
  }

  Result<std::size_t> count(const char* key) const {
    const json* value = find(key);
    if (!value) return missing(key);
    // Negative and fractional numbers are refused here, so the conversion to size_t loses nothing.
    if (!value->is_number_unsigned()) return wrong(key, "an unsigned integer");
    return value->get<std::size_t>();
  }

  // A text of exactly one character.
  Result<std::string> character(const char* key) const {
    auto text = string(key);
    if (!text) return text;
    // Exactly one byte may start a character, and it has to come first. "▁" is the three bytes E2
    // 96 81 with one start and passes; "ab" has two starts and fails, as does an empty text.
    const bool one = !text->empty() && !is_utf8_continuation(text->front()) &&
                     std::count_if(text->begin(), text->end(),
                                   [](char c) { return !is_utf8_continuation(c); }) == 1;
    if (!one) return wrong(key, "a single character");
    return text;
  }

  const json* find(const char* key) const {
    const auto member = object_.find(key);
    // An explicit null counts as absent, so it gets the fallback or the missing-field error.
    return member == object_.end() || member->is_null() ? nullptr : &*member;
  }

  Error missing(const char* key) const {
    return make_error("decoder " + owner_ + ": missing field `" + key + "`");
  }
  Error wrong(const char* key, const char* expected) const {
    return make_error("decoder " + owner_ + ": `" + key + "` must be " + expected);
  }

 private:
  const json& object_;
  std::string owner_;
};

class WordPieceDecoder final : public TokenDecoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}

  // A token carrying the prefix continues the previous word and loses it; others start a word and
  // gain a space. "play", "##ing", "now" become "play", "ing", " now". The first token is left as
  // it is, prefix included.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    ByteBudget budget;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      if (i != 0) {
        if (token.starts_with(prefix_)) {
          token.erase(0, prefix_.size());
        } else {
          token.insert(token.begin(), ' ');
        }
      }
      // Runs after the space was added, because the repairs look for that space: "." became " ."
      // and is now "." again, so it attaches to the word before it.
      if (cleanup_) token = cleanup(std::move(token));
      if (auto kept = budget.keep(token.size()); !kept) return make_error(kept.error());
    }
    return tokens;
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class MetaspaceDecoder final : public TokenDecoder {
 public:
  MetaspaceDecoder(std::string replacement, bool prefixed)
      : replacement_(std::move(replacement)), prefixed_(prefixed) {}

  // The marker becomes a space, except in the first token of a prefixed
  // text, where every marker goes (the one the encoder prepended among them).
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    ByteBudget budget;
    const TextPattern marker = TextPattern::literal(replacement_);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // With the marker "▁", the tokens "▁Hello", "▁wor", "ld" become "Hello", " wor", "ld" when
      // prefixed, and " Hello", " wor", "ld" when not.
      auto spaced = replace_all(tokens[i], marker, i == 0 && prefixed_ ? "" : " ", budget.room());
      if (!spaced) return make_error(spaced.error());
      tokens[i] = std::move(*spaced);
      if (auto kept = budget.keep(tokens[i].size()); !kept) return make_error(kept.error());
    }
    return tokens;
  }

 private:
  std::string replacement_;
  bool prefixed_;
};

class ByteFallbackDecoder final : public TokenDecoder {
 public:
  // Runs of <0xHH> tokens become the text their bytes spell, or one U+FFFD
  // per byte when they spell no valid UTF-8.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    std::vector<std::string> decoded;
    std::string bytes;
    std::size_t byte_tokens = 0;
    auto flush = [&] {
      if (byte_tokens == 0) return;
      // The run is judged as a whole, so one bad byte turns its valid neighbours into U+FFFD too.
      if (text::is_valid_utf8(bytes)) {
        decoded.push_back(bytes);
      } else {
        for (std::size_t i = 0; i < byte_tokens; ++i) decoded.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      byte_tokens = 0;
    };
    for (std::string& token : tokens) {
      if (const auto byte = byte_of(token)) {
        bytes += static_cast<char>(*byte);
        ++byte_tokens;
      } else {
        // The pending run has to be written before the ordinary token to keep the text in order.
        flush();
        decoded.push_back(std::move(token));
      }
    }
    // Writes a run that reaches the end of the list, which no ordinary token has flushed.
    flush();
    return decoded;
  }

 private:
  static std::optional<unsigned char> byte_of(std::string_view token) {
    // Six characters is the exact length of "<0x", two hex digits and ">", which also makes
    // reading positions 3 and 4 valid.
    if (token.size() != 6 || !token.starts_with("<0x") || !token.ends_with('>')) return std::nullopt;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = digit(token[3]);
    const int low = digit(token[4]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two hex digits give at most 15 × 16 + 15 = 255, so the cast keeps the value; "<0xE9>" gives
    // 14 × 16 + 9 = 233.
    return static_cast<unsigned char>(high * 16 + low);
  }
};

class FuseDecoder final : public TokenDecoder {
 public:
  // Returns exactly one token, an empty one for an empty list. Steps after it in a sequence
  // therefore see the whole text at once, so a later strip touches only its two ends.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    std::string fused;
    for (const std::string& token : tokens) fused += token;
    return std::vector<std::string>{std::move(fused)};
  }
};

class StripDecoder final : public TokenDecoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}

  // Up to `start` leading and then up to `stop` trailing copies of the
  // character, never more than the token holds.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    for (std::string& token : tokens) {
      std::string_view rest = token;
      // The builder guarantees a non-empty character, so each round shortens the token and the
      // loop stops when no copy is left, however large the count is.
      for (std::size_t i = 0; i < start_ && rest.starts_with(content_); ++i) {
        rest.remove_prefix(content_.size());
      }
      for (std::size_t i = 0; i < stop_ && rest.ends_with(content_); ++i) {
        rest.remove_suffix(content_.size());
      }
      // `rest` points into the token itself, so the remainder is copied into a new string before
      // the token is overwritten.
      token = std::string(rest);
    }
    return tokens;
  }

 private:
  std::string content_;
  std::size_t start_;
  std::size_t stop_;
};

class ReplaceDecoder final : public TokenDecoder {
 public:
  ReplaceDecoder(TextPattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}

  // Each token is searched on its own, so a match cannot reach across two tokens unless an earlier
  // step fused them.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    ByteBudget budget;
    for (std::string& token : tokens) {
      auto replaced = replace_all(token, pattern_, content_, budget.room());
      if (!replaced) return make_error(replaced.error());
      token = std::move(*replaced);
      if (auto kept = budget.keep(token.size()); !kept) return make_error(kept.error());
    }
    return tokens;
  }

 private:
  TextPattern pattern_;
  std::string content_;
};

class CtcDecoder final : public TokenDecoder {
 public:
  CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
      : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}

  // Repeats merged, padding removed, the word delimiter made a space; tokens
  // left empty are dropped.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    ByteBudget budget;
    std::vector<std::string> decoded;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Compares the incoming tokens, which is why results go to a separate list. "l", "l",
      // "<pad>", "l" gives "l", "l": the second is a repeat, while the last follows padding and
      // counts as a new letter.
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      auto text = replace_literal(tokens[i], pad_, "", budget.room());
      // The delimiter is replaced only when cleanup is on, and after the repairs, so the space it
      // turns into is not taken for stray spacing. An error from the padding step skips this and
      // is returned below.
      if (text && cleanup_) text = replace_literal(cleanup(std::move(*text)), delimiter_, " ", budget.room());
      if (!text) return make_error(text.error());
      if (auto kept = budget.keep(text->size()); !kept) return make_error(kept.error());
      if (!text->empty()) decoded.push_back(std::move(*text));
    }
    return decoded;
  }

 private:
  std::string pad_;
  std::string delimiter_;
  bool cleanup_;
};

class SequenceDecoder final : public TokenDecoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<TokenDecoder>> steps) : steps_(std::move(steps)) {}

  // Each step consumes the list the previous one returned, and the first error ends the chain. An
  // empty sequence returns the tokens unchanged.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const override {
    for (const auto& step : steps_) {
      auto next = step->decode_chain(std::move(tokens));
      if (!next) return next;
      tokens = std::move(*next);
    }
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<TokenDecoder>> steps_;
};

using Built = Result<std::unique_ptr<TokenDecoder>>;

// Constructs the concrete decoder and converts it to the base pointer that every builder returns.
template <class D, class... Args>
Built built(Args&&... args) {
  return std::unique_ptr<TokenDecoder>(std::make_unique<D>(std::forward<Args>(args)...));
}

Built word_piece(const DecoderFields& fields) {
  auto prefix = fields.string("prefix", "##");
  auto clean = fields.boolean("cleanup", true);
  if (!prefix) return make_error(prefix.error());
  if (!clean) return make_error(clean.error());
  return built<WordPieceDecoder>(std::move(*prefix), *clean);
}

Built metaspace(const DecoderFields& fields) {
  auto replacement = fields.character("replacement");
  if (!replacement) return make_error(replacement.error());
  // Older files say add_prefix_space; prepend_scheme replaced it.
  auto legacy = fields.boolean("add_prefix_space", true);
  if (!legacy) return make_error(legacy.error());
  // An explicit prepend_scheme wins; add_prefix_space only supplies its default. With
  // add_prefix_space false and no scheme the result is "never", and with neither member it is
  // "always".
  auto scheme = fields.string("prepend_scheme", *legacy ? "always" : "never");
  if (!scheme) return make_error(scheme.error());
  if (*scheme != "always" && *scheme != "first" && *scheme != "never") {
    return fields.wrong("prepend_scheme", "one of `always`, `first`, `never`");
  }
  // Checked for its type only; decoding does not depend on it.
  if (auto split = fields.boolean("split", true); !split) return make_error(split.error());
  // "always" and "first" decode alike: both drop the markers of the first token.
  return built<MetaspaceDecoder>(std::move(*replacement), *scheme != "never");
}

Built strip(const DecoderFields& fields) {
  auto content = fields.character("content");
  auto start = fields.count("start");
  auto stop = fields.count("stop");
  if (!content) return make_error(content.error());
  if (!start) return make_error(start.error());
  if (!stop) return make_error(stop.error());
  return built<StripDecoder>(std::move(*content), *start, *stop);
}

Built replace(const DecoderFields& fields) {
  const json* pattern = fields.find("pattern");
  if (!pattern) return fields.missing("pattern");
  auto content = fields.string("content");
  if (!content) return make_error(content.error());
  // The pattern must be an object with one member, so a section naming both String and Regex is
  // refused. In the other cases end() stands for "not found", and both tests below fail.
  const bool one_member = pattern->is_object() && pattern->size() == 1;
  const auto literal = one_member ? pattern->find("String") : pattern->end();
  const auto regex = one_member ? pattern->find("Regex") : pattern->end();
  if (literal != pattern->end() && literal->is_string()) {
    return built<ReplaceDecoder>(TextPattern::literal(literal->get<std::string>()), std::move(*content));
  }
  if (regex != pattern->end() && regex->is_string()) {
    auto compiled = TextPattern::regex(regex->get<std::string>());
    // Compiling while the decoder is built makes a malformed expression fail at load time instead
    // of during a decode.
    if (!compiled) return make_error("decoder Replace: bad Regex pattern: " + compiled.error());
    return built<ReplaceDecoder>(std::move(*compiled), std::move(*content));
  }
  return fields.wrong("pattern", "{\"String\": text} or {\"Regex\": text}");
}

Built ctc(const DecoderFields& fields) {
  auto pad = fields.string("pad_token", "<pad>");
  auto delimiter = fields.string("word_delimiter_token", "|");
  auto clean = fields.boolean("cleanup", true);
  if (!pad) return make_error(pad.error());
  if (!delimiter) return make_error(delimiter.error());
  if (!clean) return make_error(clean.error());
  return built<CtcDecoder>(std::move(*pad), std::move(*delimiter), *clean);
}

Built sequence(const DecoderFields& fields) {
  const json* steps = fields.find("decoders");
  if (!steps) return fields.missing("decoders");
  if (!steps->is_array()) return fields.wrong("decoders", "a list of decoders");
  std::vector<std::unique_ptr<TokenDecoder>> decoders;
  for (const json& step : *steps) {
    // Recurses through from_json, so a sequence may contain further sequences. A failing step's
    // own error is returned as it is, and the steps built so far are released.
    auto decoder = TokenDecoder::from_json(step);
    if (!decoder) return decoder;
    decoders.push_back(std::move(*decoder));
  }
  return built<SequenceDecoder>(std::move(decoders));
}

}  // namespace

// Type names are matched exactly, including case, and an unknown one is an error rather than a
// step skipped. The section is needed only during the call.
Result<std::unique_ptr<TokenDecoder>> TokenDecoder::from_json(const json& section) {
  if (!section.is_object()) return make_error("a decoder must be an object");
  const auto type = section.find("type");
  if (type == section.end() || !type->is_string()) {
    return make_error("a decoder needs a `type` text");
  }
  const std::string name = type->get<std::string>();
  const DecoderFields fields(section, name);
  if (name == "WordPiece") return word_piece(fields);
  if (name == "Metaspace") return metaspace(fields);
  if (name == "ByteFallback") return built<ByteFallbackDecoder>();
  if (name == "Fuse") return built<FuseDecoder>();
  if (name == "Strip") return strip(fields);
  if (name == "Replace") return replace(fields);
  if (name == "CTC") return ctc(fields);
  if (name == "Sequence") return sequence(fields);
  return make_error("unknown decoder type `" + name + "`");
}

}  // namespace velquin
