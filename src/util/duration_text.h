#pragma once
// Durations in log lines and reports: a decimal number and its unit (ns, µs,
// ms or s), with as many fractional digits as the value needs and no
// trailing zeros: "0ns", "850ns", "12.5µs", "3.000001ms", "1.5s".

#include <chrono>
#include <string>

namespace velquin {

// Negative spans are written as "0ns".
std::string duration_text(std::chrono::nanoseconds span);

}  // namespace velquin
