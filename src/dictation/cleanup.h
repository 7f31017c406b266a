#pragma once
// The finished text's clean-up, in the order the finish pipeline runs it:
// spoken punctuation, the user's word replacements, punctuation spacing and,
// when asked for, phrasing (fillers and repeated words out, sentence
// capitals in).
//
// Threading: pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/config.h"

namespace velquin {

// (spoken phrase, replacement), longer phrases before the phrases they contain.
const std::vector<std::pair<std::string_view, std::string_view>>& spoken_punctuation_table();

// The ten filler words, compared trimmed and lower-cased.
const std::vector<std::string_view>& filler_words();

std::string apply_spoken_punctuation(std::string_view text);

// Entries whose `from` is blank are skipped; the rest go longest `from` first.
std::string apply_word_replacements(std::string_view text,
                                    const std::vector<WordReplacement>& replacements);

// No space before sentence punctuation, one after it unless white space or a
// quotation mark follows or it sits between two digits (3,50 stays 3,50),
// runs of spaces and tabs as one space, no space before a line feed or a
// quotation mark; then trimmed.
std::string space_punctuation(std::string_view text);

// Drops fillers and a word repeating the one kept before it, re-joins the
// words with single spaces (line feeds are lost) and capitalises the first
// letter of each sentence.
std::string improve_phrasing(std::string_view text);

struct CleanupSettings {
  bool spoken_punctuation = true;
  bool improve_phrasing = false;
  std::vector<WordReplacement> word_replacements;
};

// The passes in order on a trimmed transcript.
std::string clean_up_text(std::string_view trimmed, const CleanupSettings& settings);

}  // namespace velquin
