// The capture test's report as the setup page reads it, and the capsule's
// notice for each outcome.
#include "commands/capture_commands.h"

#include <gtest/gtest.h>

#include <vector>

namespace velquin {
namespace {

// Checks the capture test from samples to capsule with plain values: which samples count as heard,
// how a report is written as JSON and which overlay notice it produces. A report earns the
// "success" state only when its transcript holds more than blanks; the notice then carries that
// text with its leading space and the delivery "test". The other outcomes stay "idle" with no
// delivery, and their text gives the reason, which is the report's own error when it has one.
TEST(CaptureTest, TheCapsuleShowsSuccessOnlyForWordsHeard) {
  const struct {
    const char* what;
    CaptureReport report;
    const char* state;
    const char* text;
    std::optional<std::string> delivery;
  } cases[] = {
      {"words heard", {" Olá mundo", true, 32000, std::nullopt}, "success", " Olá mundo", "test"},
      {"sound without words", {"", true, 32000, std::nullopt}, "idle", commands::kHeardNoWords,
       std::nullopt},
      {"blank words", {"  ", true, 32000, std::nullopt}, "idle", commands::kHeardNoWords,
       std::nullopt},
      {"silence", {"", false, 32000, std::nullopt}, "idle", commands::kHeardNothing, std::nullopt},
      {"a failed transcription", {"", true, 32000, "Modelo de voz não encontrado."}, "idle",
       "Modelo de voz não encontrado.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OverlayState notice = commands::capture_test_notice(c.report);
    EXPECT_EQ(notice.state, c.state);
    EXPECT_EQ(notice.text, c.text);
    EXPECT_EQ(notice.delivery, c.delivery);
  }
}

// Both conditions must hold. 1600 samples at 0.0081 are heard, the same count at 0.0079 is too
// quiet, and 1599 samples fail even at 0.5. An empty buffer is simply not heard.
TEST(CaptureTest, HeardMeansLongEnoughAndLoudEnough) {
  const struct {
    std::size_t count;
    float level;
    bool heard;
  } cases[] = {
      {1600, 0.0081f, true}, {1600, 0.0079f, false}, {1599, 0.5f, false}, {0, 0.0f, false},
  };
  for (const auto& c : cases) {
    const std::vector<float> samples(c.count, c.level);
    EXPECT_EQ(heard_anything(samples), c.heard) << c.count << " at " << c.level;
  }
}

// The dumps are compared as text, so the key order counts, and a report without an error must
// still write the key as null.
TEST(CaptureTest, TheReportIsWrittenInItsOrder) {
  EXPECT_EQ(capture_report_json({" oi", true, 16000, std::nullopt}).dump(),
            R"({"transcript":" oi","heard":true,"sample_count":16000,"error":null})");
  EXPECT_EQ(capture_report_json({"", false, 0, "falhou"}).dump(),
            R"({"transcript":"","heard":false,"sample_count":0,"error":"falhou"})");
}

}  // namespace
}  // namespace velquin
