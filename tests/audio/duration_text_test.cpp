/*
 * Runs duration_text over a table of nanosecond spans: the largest unit that fits is used,
 * trailing zeros of the fraction are dropped, and a negative span reads as zero.
 */
#include "util/duration_text.h"

#include <gtest/gtest.h>

namespace velquin {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, UsesTheLargestUnitAndOnlyTheDigitsNeeded) {
  const struct {
    std::chrono::nanoseconds span;
    const char* text;
  } cases[] = {
      {0ns, "0ns"},
      {-5ns, "0ns"},
      {850ns, "850ns"},
      {1us, "1µs"},
      {12500ns, "12.5µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {3000001ns, "3.000001ms"},
      {180ms, "180ms"},
      {1500ms, "1.5s"},
      {90s, "90s"},
      {1s + 1ns, "1.000000001s"},
      {750ns, "750ns"},
      {85us, "85µs"},
      {203417100ns, "203.4171ms"},
      {1200ms, "1.2s"},
      {2s, "2s"},
      {1999999999ns, "1.999999999s"},
  };
  // The raw nanosecond count identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.span), c.text) << c.span.count();
}

}  // namespace
}  // namespace velquin
