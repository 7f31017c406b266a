#pragma once
// When a running download tells the pages how far it is, and what it says.
// A transfer of gigabytes delivers many thousands of pieces; the events are
// thinned out to one per 120 ms for a model file and one per 250 ms for a
// package, with the times read from the download's clock.
//
// Threading: one meter belongs to one download; not shared.

#include <cstdint>
#include <optional>
#include <string>

#include "models/download_progress.h"
#include "util/clock.h"

namespace velquin {

// One model file. A running download never shows 100 percent: that is the
// completion event's.
class FileDownloadMeter {
 public:
  // `start` bytes are already in the part file; `total` is 0 when unknown.
  FileDownloadMeter(std::string filename, std::uint64_t start, std::uint64_t total,
                    Clock::time_point now);

  // The event before the first piece.
  DownloadProgress first_event() const;

  // After a piece brought the count to `downloaded`: an event when 120 ms
  // have passed since the last one, or when the last byte has come. Speed is
  // the rate since the last event.
  std::optional<DownloadProgress> after_piece(std::uint64_t downloaded, Clock::time_point now);

  // The average rate since the transfer started, resumed bytes included;
  // "Concluído" when no time has passed.
  std::string average_speed(std::uint64_t downloaded, Clock::time_point now) const;

 private:
  std::string filename_;
  std::uint64_t start_;
  std::uint64_t total_;
  Clock::time_point started_at_;
  Clock::time_point last_event_at_;
  std::uint64_t last_event_bytes_;
};

// A package, file by file, against the sum of the files' minimum sizes.
class PackageDownloadMeter {
 public:
  PackageDownloadMeter(std::string filename, std::uint64_t expected);

  // A file starts; `done` counts the minimum sizes of the files before it.
  void start_file(std::uint64_t done, std::uint64_t min_size, Clock::time_point now);

  // After a piece brought the file to `file_bytes`: an event when 250 ms
  // have passed since the last one (or since the file started).
  std::optional<DownloadProgress> after_piece(std::uint64_t file_bytes, Clock::time_point now);

 private:
  std::string filename_;
  std::uint64_t expected_;
  std::uint64_t done_ = 0;
  std::uint64_t min_size_ = 0;
  Clock::time_point last_event_at_{};
};

}  // namespace velquin
