// The progress event's payload and texts, when a running download reports
// (on the download's clock), and the registry that keeps one download per
// name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "download_progress_printer.h"
#include "models/download_meter.h"
#include "models/download_progress.h"
#include "models/download_registry.h"
#include "util/clock.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;

// The unit is chosen from the exact byte count before rounding, so a value just under a boundary
// keeps the smaller unit: 1048575 bytes is 1023.999 KB and prints as "1024.0 KB", not "1.0 MB".
// Plain bytes have no decimals, KB and MB have one, and GB has two.
TEST(FormatBytes, DecimalPointAndUnitByRange) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
      {157286400, "150.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"},
      {2594971648ULL, "2.42 GB"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(format_bytes(bytes), text);
  }
}

// The remaining seconds are rounded up before they are split into minutes. At 2048 B/s, 122881
// bytes take just over 60 s, which becomes 61 and prints "1m 1s"; a single byte still shows "1s",
// so a running download does not claim zero seconds.
TEST(EtaText, SecondsThenMinutesAndSecondsRoundedUp) {
  struct Case {
    double speed;
    std::uint64_t downloaded, total;
    const char* text;
  };
  // The speed limit is exclusive: exactly 1024 B/s still gives the calculating text. A count past
  // the total must give it too, because subtracting 200 from 100 in unsigned arithmetic would wrap
  // to an enormous remainder.
  const Case cases[] = {
      {2048, 0, 2048 * 59, "59s restantes"},
      {2048, 0, 2048 * 60, "1m 0s restantes"},
      {2048, 0, 2048 * 60 + 1, "1m 1s restantes"},
      {2048, 0, 2048 * 125, "2m 5s restantes"},
      {2048, 0, 1, "1s restantes"},
      {1024, 0, 1 << 20, "Calculando tempo..."},  // 1 KB/s or less
      {0, 0, 1 << 20, "Calculando tempo..."},
      {4096, 100, 100, "Calculando tempo..."},  // nothing left
      {4096, 200, 100, "Calculando tempo..."},
      {4096, 0, 0, "Calculando tempo..."},  // no total
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eta_text(c.speed, c.downloaded, c.total), c.text);
  }
}

// The fraction is dropped before the unit is picked. Rounding 1023.9 up would give 1024 and turn
// the text into "1.0 KB/s".
TEST(SpeedText, WholeBytesPerSecond) {
  EXPECT_EQ(speed_text(1023.9), "1023 B/s");
  EXPECT_EQ(speed_text(1048576.0 * 2.5), "2.5 MB/s");
  EXPECT_EQ(speed_text(0), "0 B/s");
}

// The third argument is the cap: 99 while bytes are still arriving, 100 once the file is complete.
// 29 of 100 guards against floating point, where 0.29 * 100 is slightly below 29 and floors to 28.
// The UINT64_MAX row guards against multiplying by 100 in 64 bits, which would overflow.
TEST(WholePercent, FlooredCappedAndZeroWithoutTotal) {
  EXPECT_EQ(whole_percent(29, 100, 99), 29u);
  EXPECT_EQ(whole_percent(999, 1000, 99), 99u);
  EXPECT_EQ(whole_percent(1000, 1000, 99), 99u);
  EXPECT_EQ(whole_percent(1000, 1000, 100), 100u);
  EXPECT_EQ(whole_percent(5000, 1000, 99), 99u);
  EXPECT_EQ(whole_percent(5, 0, 99), 0u);
  EXPECT_EQ(whole_percent(UINT64_MAX, UINT64_MAX, 100), 100u);
}

// Whole dumps are compared, so renaming or reordering a member fails here. A total of 0 is sent as
// the number 0 but formatted as "calculando...", while a failure carries fixed "0 MB" texts
// instead of the "0 B" that format_bytes gives for zero.
TEST(DownloadProgressJson, TenMembersInOrder) {
  const auto running = download_progress_json(
      running_progress("ggml-base.bin", 1048576, 0, 0, "0 MB/s", "Calculando tempo..."));
  EXPECT_EQ(running.dump(),
            R"({"percent":0,"downloaded_bytes":1048576,"total_bytes":0,"downloaded_formatted":"1.0 MB",)"
            R"("total_formatted":"calculando...","speed_formatted":"0 MB/s",)"
            R"("eta_formatted":"Calculando tempo...","status":"downloading",)"
            R"("filename":"ggml-base.bin","error_message":null})");
  EXPECT_EQ(download_progress_json(completed_progress("ggml-base.bin", 2048, "Já instalado")).dump(),
            R"({"percent":100,"downloaded_bytes":2048,"total_bytes":2048,"downloaded_formatted":"2.0 KB",)"
            R"("total_formatted":"2.0 KB","speed_formatted":"Já instalado","eta_formatted":"Concluído!",)"
            R"("status":"completed","filename":"ggml-base.bin","error_message":null})");
  EXPECT_EQ(download_progress_json(failed_progress("ggml-base.bin", "Nada.")).dump(),
            R"({"percent":0,"downloaded_bytes":0,"total_bytes":0,"downloaded_formatted":"0 MB",)"
            R"("total_formatted":"0 MB","speed_formatted":"0 MB/s","eta_formatted":"",)"
            R"("status":"error","filename":"ggml-base.bin","error_message":"Nada."})");
}

// gtest finds PrintTo through the namespace of DownloadProgress, so the overload has to stay in
// velquin beside the type. Without it this would print raw bytes.
TEST(DownloadProgressJson, AFailedComparisonPrintsTheEventAsThePagesGetIt) {
  const DownloadProgress failed = failed_progress("ggml-base.bin", "Nada.");
  EXPECT_EQ(::testing::PrintToString(failed), download_progress_json(failed).dump());
}

// Speed is measured between reported events, not between pieces. A piece that is held back must
// leave the time and byte count of the last event untouched, or the next speed would cover too few
// bytes.
TEST(FileDownloadMeter, OneEventPer120MsAndOneForTheLastByte) {
  FakeClock clock;
  constexpr std::uint64_t kTotal = 1000 * 1024;
  FileDownloadMeter meter("ggml-base.bin", 0, kTotal, clock.now());
  const DownloadProgress first = meter.first_event();
  EXPECT_EQ(first.percent, 0u);
  EXPECT_EQ(first.speed_formatted, "0 MB/s");
  EXPECT_EQ(first.eta_formatted, "Calculando tempo...");
  EXPECT_EQ(first.total_formatted, "1000.0 KB");

  // Steps build on one another: each advance is added to the same clock, and downloaded is the
  // running total, not the size of the piece. The last three columns are read only when event is
  // true.
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t downloaded;
    bool event;
    std::uint32_t percent;
    const char* speed;
    const char* eta;
  };
  // 100 KiB in 500 ms is 200 KiB/s; 900 KiB at that rate is 4.5 s: "5s".
  const Step steps[] = {
      {119ms, 10 * 1024, false, 0, "", ""},
      {381ms, 100 * 1024, true, 10, "200.0 KB/s", "5s restantes"},
      {0ms, 200 * 1024, false, 0, "", ""},
      {120ms, 224 * 1024, true, 22, "1.0 MB/s", "1s restantes"},
      {0ms, 999 * 1024, false, 0, "", ""},
      {0ms, kTotal, true, 99, "0 B/s", "Calculando tempo..."},  // the last byte, no time
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.downloaded);
    clock.advance(step.advance);
    const auto event = meter.after_piece(step.downloaded, clock.now());
    ASSERT_EQ(event.has_value(), step.event);
    // A silent step has nothing further to compare, and reading the empty optional below would be
    // undefined.
    if (!event) continue;
    EXPECT_EQ(event->percent, step.percent);
    EXPECT_EQ(event->downloaded_bytes, step.downloaded);
    EXPECT_EQ(event->speed_formatted, step.speed);
    EXPECT_EQ(event->eta_formatted, step.eta);
    EXPECT_EQ(event->status, "downloading");
    EXPECT_EQ(event->error_message, std::nullopt);
  }
  // The average covers the full run: 1000 KiB in 119 + 381 + 120 = 620 ms is about 1613 KiB/s, or
  // 1.6 MB/s. The speed of the last event, 0 B/s, plays no part in it.
  EXPECT_EQ(meter.average_speed(kTotal, clock.now()), "1.6 MB/s");
}

// The average divides the whole file by the time of this run, so the 600 bytes already on disk
// count: 1000 bytes in 1 s is "1000 B/s", not 400. With no time elapsed there is nothing to divide
// by, and the text falls back to "Concluído".
TEST(FileDownloadMeter, AResumedDownloadStartsFromItsPartAndAveragesOverEveryByte) {
  FakeClock clock;
  FileDownloadMeter meter("ggml-base.bin", 600, 1000, clock.now());
  EXPECT_EQ(meter.first_event().percent, 60u);
  EXPECT_EQ(meter.first_event().downloaded_bytes, 600u);
  EXPECT_EQ(meter.average_speed(1000, clock.now()), "Concluído");
  clock.advance(1s);
  EXPECT_EQ(meter.average_speed(1000, clock.now()), "1000 B/s");
}

// Speed does not depend on the total: 1 MiB each 200 ms is 5.0 MB/s. Percent and remaining time
// do, so they stay at 0 and "Calculando tempo..." however much has arrived.
TEST(FileDownloadMeter, WithoutATotalEveryEventIsStillCalculating) {
  FakeClock clock;
  FileDownloadMeter meter("ggml-base.bin", 0, 0, clock.now());
  EXPECT_EQ(meter.first_event().total_formatted, "calculando...");
  for (int i = 1; i <= 3; ++i) {
    clock.advance(200ms);
    const auto event = meter.after_piece(static_cast<std::uint64_t>(i) << 20, clock.now());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->percent, 0u);
    EXPECT_EQ(event->total_formatted, "calculando...");
    EXPECT_EQ(event->eta_formatted, "Calculando tempo...");
    EXPECT_EQ(event->speed_formatted, "5.0 MB/s");
  }
}

TEST(PackageDownloadMeter, OneEventPer250MsCountingEachFileUpToItsMinimum) {
  FakeClock clock;
  PackageDownloadMeter meter("parakeet-ctc-0.6b", 1000);
  // The arguments are the bytes counted for earlier files and the most this file may add. Progress
  // is therefore 600 plus at most 300, out of the package's 1000.
  meter.start_file(600, 300, clock.now());
  clock.advance(249ms);
  EXPECT_FALSE(meter.after_piece(100, clock.now()));
  clock.advance(1ms);
  const auto event = meter.after_piece(100, clock.now());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->downloaded_bytes, 700u);
  EXPECT_EQ(event->total_bytes, 1000u);
  EXPECT_EQ(event->percent, 70u);
  EXPECT_EQ(event->speed_formatted, "");
  EXPECT_EQ(event->eta_formatted, "");
  // The event just given restarted the 250 ms interval, so a piece at the same instant is silent.
  EXPECT_FALSE(meter.after_piece(200, clock.now()));
  clock.advance(250ms);
  // 5000 bytes count as 300, giving 900 of 1000. Without that limit one large file would push the
  // package past its total while other files are still to come.
  const auto past_minimum = meter.after_piece(5000, clock.now());
  ASSERT_TRUE(past_minimum);
  EXPECT_EQ(past_minimum->downloaded_bytes, 900u);
  EXPECT_EQ(past_minimum->percent, 90u);
}

// A claim has two layers: the outer result says whether the registry could answer, and the inner
// optional is empty when the name is taken. A busy name is thus not an error. The claim lasts as
// long as the optional holds it.
TEST(DownloadRegistry, OneClaimPerNameForAsLongAsItIsHeld) {
  auto first = claim_download("ggml-base.bin");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  {
    auto second = claim_download("ggml-base.bin");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    auto other = claim_download("ggml-small.bin");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->has_value());
  }
  // Emptying the optional releases the name. The refused claim, destroyed at the end of the block
  // above, must not have released it on the first holder's behalf.
  first->reset();
  auto again = claim_download("ggml-base.bin");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

}  // namespace
}  // namespace velquin
