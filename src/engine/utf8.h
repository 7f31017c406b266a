#pragma once
// UTF-8 checks for texts that come from outside: environment values, file
// names and whisper.cpp's segment texts.

#include <string>
#include <string_view>

namespace velquin::utf8 {

bool is_valid(std::string_view text);

// The text with every invalid byte sequence replaced by U+FFFD.
std::string repair(std::string_view text);

}  // namespace velquin::utf8
