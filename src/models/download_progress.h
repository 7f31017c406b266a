#pragma once
// The payload of the `model-download-progress` event and its texts: sizes
// written with a decimal point ("1.5 MB"), speeds, remaining time, and the
// completion and error forms every download ends with.
//
// Threading: pure; call from any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velquin {

inline constexpr const char* kDownloadProgressEvent = "model-download-progress";

// The member order is the order of the JSON members.
struct DownloadProgress {
  std::uint32_t percent = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0 when the server gave none
  std::string downloaded_formatted;
  std::string total_formatted;
  std::string speed_formatted;
  std::string eta_formatted;
  std::string status;    // "downloading", "completed" or "error"
  std::string filename;  // the name the download was started with
  std::optional<std::string> error_message;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

nlohmann::ordered_json download_progress_json(const DownloadProgress& progress);

// "1023 B", "1.0 KB", "1.5 MB", "2.25 GB" (1 KB = 1024 bytes).
std::string format_bytes(std::uint64_t bytes);

// "{}/s" with format_bytes of the whole bytes per second.
std::string speed_text(double bytes_per_second);

// "45s restantes" or "2m 5s restantes" for the bytes still to come at this
// speed; "Calculando tempo..." at 1 KB/s or less or with nothing known left.
std::string eta_text(double bytes_per_second, std::uint64_t downloaded, std::uint64_t total);

// The whole percent of `done` in `total`, at most `cap`; 0 without a total.
std::uint32_t whole_percent(std::uint64_t done, std::uint64_t total, std::uint32_t cap);

// A running download, `status` "downloading".
DownloadProgress running_progress(const std::string& filename, std::uint64_t downloaded,
                                  std::uint64_t total, std::uint32_t percent, std::string speed,
                                  std::string eta);

// The end of a download that installed `bytes`: 100 percent, "Concluído!".
DownloadProgress completed_progress(const std::string& filename, std::uint64_t bytes,
                                    std::string speed);

// A download that failed with `message`: every count 0.
DownloadProgress failed_progress(const std::string& filename, std::string message);

}  // namespace velquin
