/*
 * Looks up each option on its own and parses the argument after it by hand. An absent option, a
 * missing value and a bad one all come back as nullopt, so a default is overwritten only by a
 * number that parsed.
 */
#include "selfbench/selfbench_options.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

namespace velquin::selfbench {

namespace {

template <class Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<Unsigned>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap unnoticed. In 32 bits,
    // 429496729 followed by 5 passes (limit 429496729), while followed by 6 it is refused (limit
    // 429496728).
    if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10) return std::nullopt;
    value = static_cast<Unsigned>(value * 10 + digit);
  }
  return value;
}

// The value after the option's first occurrence, when there is one that parses.
template <class Unsigned>
std::optional<Unsigned> option_value(const std::vector<std::string>& args, std::string_view option) {
  auto found = std::find(args.begin(), args.end(), option);
  if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
  return parse_unsigned<Unsigned>(*std::next(found));
}

}  // namespace

SelfBenchOptions parse_selfbench_options(const std::vector<std::string>& args) {
  SelfBenchOptions options;
  // With "--rounds --capture-ms 300", the rounds value is "--capture-ms", which does not parse:
  // rounds stays 5 and the capture still becomes 300.
  if (auto rounds = option_value<std::uint32_t>(args, "--rounds")) options.rounds = *rounds;
  if (auto capture = option_value<std::uint64_t>(args, "--capture-ms")) options.capture_ms = *capture;
  return options;
}

}  // namespace velquin::selfbench
