/*
 * Reads the platform's memory and processor figures and derives from them the hardware tier and a
 * base for thread numbers; neither result is stored.
 */
#include "engine/hardware.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/memory.h"
#include "util/logging.h"
#include "util/text.h"

namespace velquin {

namespace {

constexpr std::uint64_t kEightGiB = 8589934592ULL;
constexpr std::uint64_t kTwelveGiB = 12884901888ULL;
constexpr unsigned kFewProcessors = 4;
constexpr unsigned kUnknownProcessors = 4;

}  // namespace

unsigned processor_count() {
  const unsigned count = platform::memory_info().usable_processors();
  return count == 0 ? kUnknownProcessors : count;
}

bool is_limited_hardware() {
  // A valid UTF-8 value decides alone: "limited" in whatever ASCII case gives true, other text
  // gives false. A value that is not valid UTF-8 is ignored and the machine is measured.
  if (const char* forced = std::getenv("VELQUIN_TEST_DEVICE_TIER"); forced && text::is_valid_utf8(forced)) {
    return text::equals_ignoring_ascii_case(forced, "limited");
  }
  const auto memory = platform::memory_info().total_memory_bytes();
  const unsigned online = platform::memory_info().online_processors();
  const unsigned processors = online == 0 ? kUnknownProcessors : online;
  const auto log = logging::get("velquin_lib::engine::hardware");
  if (!memory) {
    log->debug("Memória física desconhecida; tratando como máquina capaz.");
    return false;
  }
  // 8 GiB is limited whatever the processor count; 12 GiB is limited with 4 processors but capable
  // with 6.
  const bool limited =
      *memory <= kEightGiB || (processors <= kFewProcessors && *memory <= kTwelveGiB);
  if (limited) {
    log->info("Hardware limitado detectado (~{:.1f} GB RAM, {} CPUs).",
              static_cast<double>(*memory) / 1073741824.0, processors);
  }
  return limited;
}

}  // namespace velquin
