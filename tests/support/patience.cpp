#include "patience.h"

#include <cstdlib>
#include <string>

namespace velquin::testing {
namespace {

// Unset only when a test program is started by hand.
constexpr std::chrono::seconds kDefaultPatience{120};

}  // namespace

std::chrono::seconds patience() {
  const char* text = std::getenv("VELQUIN_TEST_PATIENCE_S");
  if (text == nullptr) return kDefaultPatience;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || seconds <= 0) return kDefaultPatience;
  return std::chrono::seconds(seconds);
}

}  // namespace velquin::testing
