/*
 * Reads version text into three numbers and compares them. parse_version cuts the text at its dots
 * and passes the pieces to parse_number, whose empty result makes the whole version unreadable;
 * is_newer then treats an unreadable side as "not newer".
 */
#include "updater/version.h"

#include <charconv>
#include <vector>

#include "util/text.h"

namespace velquin::updater {

namespace {

// A decimal unsigned 64-bit number, all of the text; one leading "+" allowed.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // For an unsigned value from_chars takes no minus sign and reports overflow as an error;
  // stopping before the end rejects "2beta".
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto dot = text.find('.');
    // With no dot left, substr takes the rest. Empty pieces are kept, so "1..2" gives three and
    // empty text gives one.
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  const std::vector<std::string_view> pieces = split_at_dots(text);
  if (pieces.size() < 2) return std::nullopt;
  const auto major = parse_number(pieces[0]);
  const auto minor = parse_number(pieces[1]);
  if (!major || !minor) return std::nullopt;
  Version version{*major, *minor, 0};
  if (pieces.size() > 2) {
    const std::string_view third = pieces[2];
    std::size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    const auto patch = parse_number(third.substr(0, digits));
    // "+3" fails here, unlike in major or minor, because the plus ends the digit run at zero.
    if (digits == 0 || !patch) return std::nullopt;
    version.patch = *patch;
  }
  return version;
}

bool is_newer(std::string_view latest, std::string_view current) {
  const auto latest_version = parse_version(latest);
  const auto current_version = parse_version(current);
  // Fields compare as numbers, major first, so 0.10.0 is greater than 0.9.9.
  return latest_version && current_version && *latest_version > *current_version;
}

}  // namespace velquin::updater
