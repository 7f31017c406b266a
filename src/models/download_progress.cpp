/*
 * Builds the progress payload in its running, completed and failed forms, and formats the texts
 * inside it. The three builders fill a `DownloadProgress` from raw counts through `format_bytes`,
 * and `download_progress_json` turns the result into the JSON object. Speed and remaining-time
 * texts are made separately and passed in as finished strings, so a caller can put its own words
 * in their place.
 */
#include "models/download_progress.h"

#include <fmt/format.h>

#include <cmath>

namespace velquin {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
constexpr const char* kEstimating = "Calculando tempo...";

}  // namespace

// `ordered_json` keeps the members in the order they are inserted, so moving a line here changes
// the output.
nlohmann::ordered_json download_progress_json(const DownloadProgress& progress) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["percent"] = progress.percent;
  json["downloaded_bytes"] = progress.downloaded_bytes;
  json["total_bytes"] = progress.total_bytes;
  json["downloaded_formatted"] = progress.downloaded_formatted;
  json["total_formatted"] = progress.total_formatted;
  json["speed_formatted"] = progress.speed_formatted;
  json["eta_formatted"] = progress.eta_formatted;
  json["status"] = progress.status;
  json["filename"] = progress.filename;
  if (progress.error_message) {
    json["error_message"] = *progress.error_message;
  } else {
    // The key is present without an error too, with null as its value.
    json["error_message"] = nullptr;
  }
  return json;
}

std::string format_bytes(std::uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KB", value / static_cast<double>(kKiB));
  if (bytes < kGiB) return fmt::format("{:.1f} MB", value / static_cast<double>(kMiB));
  return fmt::format("{:.2f} GB", value / static_cast<double>(kGiB));
}

// Zero, negative and NaN speeds all become 0, since converting a negative or NaN double to an
// unsigned integer is undefined. 1536.9 bytes per second is floored to 1536 and reads "1.5 KB/s".
std::string speed_text(double bytes_per_second) {
  const double whole = bytes_per_second > 0 ? std::floor(bytes_per_second) : 0.0;
  return format_bytes(static_cast<std::uint64_t>(whole)) + "/s";
}

std::string eta_text(double bytes_per_second, std::uint64_t downloaded, std::uint64_t total) {
  // This test also protects the next step: the unsigned subtraction cannot wrap, and the divisor
  // cannot be zero or negative.
  if (bytes_per_second <= static_cast<double>(kKiB) || total <= downloaded) return kEstimating;
  const auto seconds =
      static_cast<std::uint64_t>(std::ceil(static_cast<double>(total - downloaded) / bytes_per_second));
  // Seconds were rounded up before this choice, so 59.2 s becomes 60 and reads "1m 0s restantes".
  // 12500000 bytes left at 100000 per second give 125 s, or "2m 5s restantes".
  if (seconds <= 59) return fmt::format("{}s restantes", seconds);
  return fmt::format("{}m {}s restantes", seconds / 60, seconds % 60);
}

std::uint32_t whole_percent(std::uint64_t done, std::uint64_t total, std::uint32_t cap) {
  if (total == 0) return 0;
  // The product is taken in 128 bits, because `done` * 100 could overflow 64. The division rounds
  // down: 2 of 3 gives 66.
  const auto percent = static_cast<unsigned __int128>(done) * 100 / total;
  // The cap is applied before narrowing, so a `done` far above `total` cannot be cut to a
  // misleading 32-bit value.
  return percent > cap ? cap : static_cast<std::uint32_t>(percent);
}

DownloadProgress running_progress(const std::string& filename, std::uint64_t downloaded,
                                  std::uint64_t total, std::uint32_t percent, std::string speed,
                                  std::string eta) {
  DownloadProgress progress;
  progress.percent = percent;
  progress.downloaded_bytes = downloaded;
  progress.total_bytes = total;
  progress.downloaded_formatted = format_bytes(downloaded);
  // An unknown total gets a placeholder text, while `total_bytes` stays 0.
  progress.total_formatted = total > 0 ? format_bytes(total) : "calculando...";
  progress.speed_formatted = std::move(speed);
  progress.eta_formatted = std::move(eta);
  progress.status = "downloading";
  progress.filename = filename;
  return progress;
}

DownloadProgress completed_progress(const std::string& filename, std::uint64_t bytes,
                                    std::string speed) {
  DownloadProgress progress;
  progress.percent = 100;
  progress.downloaded_bytes = bytes;
  // The installed size serves as both count and total, so the two agree even if the server
  // declared no length.
  progress.total_bytes = bytes;
  progress.downloaded_formatted = format_bytes(bytes);
  progress.total_formatted = format_bytes(bytes);
  progress.speed_formatted = std::move(speed);
  progress.eta_formatted = "Concluído!";
  progress.status = "completed";
  progress.filename = filename;
  return progress;
}

DownloadProgress failed_progress(const std::string& filename, std::string message) {
  // The counts and `percent` stay at their default 0, and the remaining-time text stays empty.
  DownloadProgress progress;
  progress.downloaded_formatted = "0 MB";
  progress.total_formatted = "0 MB";
  progress.speed_formatted = "0 MB/s";
  progress.status = "error";
  progress.filename = filename;
  progress.error_message = std::move(message);
  return progress;
}

}  // namespace velquin
