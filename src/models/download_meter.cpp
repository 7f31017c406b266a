/*
 * Turns running byte counts into progress events, at a limited rate. Both meters keep the time of
 * their last event and return nothing until the gap has passed; the caller passes in the time and
 * sends whatever event comes back. The file meter also keeps the byte count of its last event,
 * from which it works out speed and remaining time. The package meter has to be told of each file
 * through `start_file` before that file's pieces are counted.
 */
#include "models/download_meter.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace velquin {

namespace {

using namespace std::chrono_literals;

constexpr auto kFileEventGap = 120ms;
constexpr auto kPackageEventGap = 250ms;
// A running file download stops short of the completion event's 100.
constexpr std::uint32_t kRunningPercentCap = 99;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// `last_event_bytes_` begins at `start`, so bytes resumed from an earlier run do not inflate the
// first speed shown.
FileDownloadMeter::FileDownloadMeter(std::string filename, std::uint64_t start,
                                     std::uint64_t total, Clock::time_point now)
    : filename_(std::move(filename)),
      start_(start),
      total_(total),
      started_at_(now),
      last_event_at_(now),
      last_event_bytes_(start) {}

DownloadProgress FileDownloadMeter::first_event() const {
  return running_progress(filename_, start_, total_, whole_percent(start_, total_, kRunningPercentCap),
                          "0 MB/s", "Calculando tempo...");
}

std::optional<DownloadProgress> FileDownloadMeter::after_piece(std::uint64_t downloaded,
                                                               Clock::time_point now) {
  // The final piece skips the gap, so the last count is shown however soon it follows the previous
  // event. With an unknown total of 0 this never applies.
  const bool last_byte_came = total_ > 0 && downloaded >= total_;
  // Whole milliseconds; a clock that went back counts as no time.
  const auto elapsed = std::max(Clock::duration::zero(), now - last_event_at_);
  if (std::chrono::floor<std::chrono::milliseconds>(elapsed) < kFileEventGap && !last_byte_came) {
    return std::nullopt;
  }
  const double seconds = seconds_between(last_event_at_, now);
  // The counts are unsigned, so a count below the last one must give 0 here rather than wrap to a
  // huge speed.
  const std::uint64_t bytes = downloaded > last_event_bytes_ ? downloaded - last_event_bytes_ : 0;
  const double speed = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  // These move only when an event goes out, so the bytes of skipped pieces count towards the next
  // speed. 3 MiB gathered over 0.5 s reads "6.0 MB/s".
  last_event_at_ = now;
  last_event_bytes_ = downloaded;
  return running_progress(filename_, downloaded, total_,
                          whole_percent(downloaded, total_, kRunningPercentCap), speed_text(speed),
                          eta_text(speed, downloaded, total_));
}

std::string FileDownloadMeter::average_speed(std::uint64_t downloaded,
                                             Clock::time_point now) const {
  const double seconds = seconds_between(started_at_, now);
  if (seconds <= 0) return "Concluído";
  return speed_text(static_cast<double>(downloaded) / seconds);
}

PackageDownloadMeter::PackageDownloadMeter(std::string filename, std::uint64_t expected)
    : filename_(std::move(filename)), expected_(expected) {}

void PackageDownloadMeter::start_file(std::uint64_t done, std::uint64_t min_size,
                                      Clock::time_point now) {
  done_ = done;
  min_size_ = min_size;
  last_event_at_ = now;
}

std::optional<DownloadProgress> PackageDownloadMeter::after_piece(std::uint64_t file_bytes,
                                                                  Clock::time_point now) {
  if (now - last_event_at_ < kPackageEventGap) return std::nullopt;
  last_event_at_ = now;
  // A file adds at most its minimum size, which keeps the sum in step with `expected_`. With 100
  // done and a minimum of 50, a file at 70 bytes counts as 150, not 170.
  const std::uint64_t downloaded = done_ + std::min(file_bytes, min_size_);
  // Not held below 100: a file past its minimum size is counted as complete.
  return running_progress(filename_, downloaded, expected_,
                          whole_percent(downloaded, expected_, 100), "", "");
}

}  // namespace velquin
