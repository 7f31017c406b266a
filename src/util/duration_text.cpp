/*
 * Picks the largest unit that fits the span at least once, then splits the count into whole and
 * remainder with integer arithmetic, so no digit is lost to rounding.
 */
#include "util/duration_text.h"

#include <cstdint>
#include <string>

namespace velquin {

namespace {

// whole + fraction / scale, with the fraction's trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale) {
  std::string text = std::to_string(whole);
  if (fraction == 0) return text;
  std::string digits;
  // Starting at scale / 10 keeps leading zeros: 1050 ns has fraction 50 of 1000, giving "050",
  // then "05" and "1.05µs".
  for (std::uint64_t unit = scale / 10; unit > 0; unit /= 10) {
    digits.push_back(static_cast<char>('0' + (fraction / unit) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds span) {
  if (span.count() <= 0) return "0ns";
  const auto ns = static_cast<std::uint64_t>(span.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

}  // namespace velquin
