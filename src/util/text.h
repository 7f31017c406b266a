#pragma once
// Unicode-aware text helpers over UTF-8 strings (ICU underneath).

#include <string>
#include <string_view>

namespace velquin::text {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing, independent of the user's locale.
std::string to_lower(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD, for texts that
// come from outside (a model's output, say).
std::string repair_utf8(std::string_view text);

}  // namespace velquin::text
