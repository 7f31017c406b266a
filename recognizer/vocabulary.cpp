#include "recognizer/vocabulary.h"

#include <cerrno>
#include <charconv>
#include <optional>

#include "util/file_read.h"
#include "util/text.h"

namespace velquin {

namespace {

RecognizerError invalid_id(const std::string& reason) {
  return config_error("Invalid token ID in vocab: " + reason);
}

// An unsigned decimal with an optional "+", as a machine word.
RecognizerResult<std::size_t> parse_token_id(std::string_view digits) {
  if (digits.empty()) return invalid_id("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  std::size_t id = 0;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (status == std::errc::result_out_of_range) {
    return invalid_id("number too large to fit in target type");
  }
  if (status != std::errc() || end != digits.data() + digits.size()) {
    return invalid_id("invalid digit found in string");
  }
  return id;
}

// "text id" when the line splits at single spaces into exactly two parts.
std::optional<std::pair<std::string_view, std::string_view>> split_entry(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view text = line.substr(0, space);
  const std::string_view id = line.substr(space + 1);
  if (id.find(' ') != std::string_view::npos) return std::nullopt;
  return std::pair{text, id};
}

}  // namespace

RecognizerResult<Vocabulary> parse_vocabulary(std::string_view content, std::size_t max_entries) {
  Vocabulary vocabulary;
  while (!content.empty()) {
    const std::size_t newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    if (newline == std::string_view::npos) {
      content = {};
    } else {
      content.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (!text::is_valid_utf8(line)) {
      return config_error("Failed to read vocab file: stream did not contain valid UTF-8");
    }
    const auto entry = split_entry(line);
    if (!entry) continue;
    auto id = parse_token_id(entry->second);
    if (!id) return std::move(id).error();
    // The list grows up to the id, so the id is bounded before it is used.
    if (*id >= max_entries) {
      return invalid_id("token id " + std::to_string(*id) + " is not below the limit of " +
                        std::to_string(max_entries));
    }
    if (*id >= vocabulary.size()) vocabulary.resize(*id + 1);
    vocabulary[*id] = std::string(entry->first);
  }
  if (vocabulary.empty()) return config_error("TDT vocabulary is empty");
  return vocabulary;
}

RecognizerResult<Vocabulary> read_vocabulary(const std::filesystem::path& path,
                                             std::size_t max_entries) {
  // Anything that is not a regular file of a vocabulary's size is refused
  // before a byte is read: it could not be opened as a vocabulary.
  auto content = read_regular_file(path, kMaxVocabularyFileBytes);
  if (!content) return config_error("Failed to open vocab file: " + content.error());
  return parse_vocabulary(*content, max_entries);
}

}  // namespace velquin
