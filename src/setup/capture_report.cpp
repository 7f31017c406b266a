/*
 * Judges from a recording's level whether it holds sound, and writes a capture test's result as
 * JSON.
 */
#include "setup/capture_report.h"

#include <cmath>

namespace velquin {

namespace {

constexpr std::size_t kMinimumSamples = 1600;
constexpr double kSilenceRms = 0.008;

}  // namespace

bool heard_anything(std::span<const float> samples) {
  // Also keeps an empty recording from dividing by zero below.
  if (samples.size() < kMinimumSamples) return false;
  double sum = 0.0;
  for (float sample : samples) sum += static_cast<double>(sample) * sample;
  // A steady level of 0.01 counts as heard; one of 0.005 does not.
  return std::sqrt(sum / static_cast<double>(samples.size())) > kSilenceRms;
}

json::Json capture_report_json(const CaptureReport& report) {
  json::Json object = json::Json::object();
  object["transcript"] = report.transcript;
  object["heard"] = report.heard;
  object["sample_count"] = report.sample_count;
  // Without an error the key is still written, as null.
  object["error"] = report.error ? json::Json(*report.error) : json::Json(nullptr);
  return object;
}

}  // namespace velquin
