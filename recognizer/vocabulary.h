#pragma once
// The TDT model's vocab.txt: one "text id" pair a line, read into a list of
// token texts indexed by id. Ids never mentioned are empty texts.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "recognizer/recognizer_error.h"

namespace velquin {

using Vocabulary = std::vector<std::string>;

// Real vocabularies hold about 8200 entries; a file is refused long before
// an id could make the list exhaust memory.
inline constexpr std::size_t kMaxVocabularyEntries = std::size_t{1} << 20;
// Real files are about 94 KB.
inline constexpr std::size_t kMaxVocabularyFileBytes = std::size_t{16} << 20;

// Reads the file at `path`; every id must be below `max_entries`. Errors are
// of the config kind: "Failed to open vocab file: {}", "Failed to read vocab
// file: {}", "Invalid token ID in vocab: {}" and "TDT vocabulary is empty".
RecognizerResult<Vocabulary> read_vocabulary(const std::filesystem::path& path,
                                             std::size_t max_entries = kMaxVocabularyEntries);

// The same over the file's content.
RecognizerResult<Vocabulary> parse_vocabulary(std::string_view content,
                                              std::size_t max_entries = kMaxVocabularyEntries);

}  // namespace velquin
