#pragma once
// What a capture test of the setup page found: the transcription as it came
// (untrimmed), whether the microphone heard anything, how many 16 kHz samples
// were recorded, and the transcription's error.
//
// Threading: pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/json_strict.h"

namespace velquin {

struct CaptureReport {
  std::string transcript;
  bool heard = false;
  std::uint64_t sample_count = 0;
  std::optional<std::string> error;

  bool operator==(const CaptureReport&) const = default;
};

// At least 0.1 s at 16 kHz, with a root mean square above 0.008.
bool heard_anything(std::span<const float> samples);

// {"transcript","heard","sample_count","error"}, in that order.
json::Json capture_report_json(const CaptureReport& report);

}  // namespace velquin
