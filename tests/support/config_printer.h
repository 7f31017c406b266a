#pragma once
// Failed comparisons of settings records print the record as config.json
// would hold it, a field a line, instead of its bytes. Include it wherever a
// test compares AppConfig values, so every such comparison prints the same.

#include <ostream>

#include "settings/config.h"

namespace velquin {

void PrintTo(const AppConfig& config, std::ostream* out);

}  // namespace velquin
