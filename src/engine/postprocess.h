#pragma once
// Phrase replacement for the finished text: the spoken-punctuation table and
// the user's word replacements both go through `replace_word`.
//
// Threading: pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "engine/word_replacement.h"

namespace velquin {

// Replaces every whole-word, case-insensitive occurrence of `phrase` (trimmed
// of Unicode white space) in `text` with `replacement`, left to right, never
// rescanning a replacement. A match must not touch a word character on either
// side: ASCII letters and digits, '_' and every byte of a non-ASCII
// character. `replacement` may be empty, which deletes the phrase.
std::string replace_word(std::string_view text, std::string_view phrase,
                         std::string_view replacement);

// Longest `from` (in bytes, as stored) first; equal lengths keep the user's
// order. Blank phrases are expected to be left out already.
void sort_replacements(std::vector<WordReplacement>& replacements);

}  // namespace velquin
