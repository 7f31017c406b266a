#pragma once
// What every download shares: how it tells the pages (the progress event,
// through a sink the caller gives), its clock, its HTTP client settings,
// its log target, and the completion and error reports it ends with.
//
// Threading: a download runs on its own task thread and reports from it;
// the sink must accept events from any thread.

#include <cstdint>
#include <functional>
#include <string>

#include "models/download_progress.h"
#include "net/http.h"
#include "util/clock.h"
#include "util/result.h"

namespace velquin {

inline constexpr const char* kDownloadLogTarget = "velquin_lib::engine::downloader";

struct DownloadHooks {
  // Hands a `model-download-progress` payload to every window. A failure to
  // deliver it is ignored and does not stop the download.
  std::function<void(const DownloadProgress&)> emit;
  // The clock the event throttles and speeds are measured with.
  Clock* clock = &system_clock();
};

// User agent "Velquin/<version>", 30 s to connect, 120 s of silence at most.
net::HttpClientOptions download_client_options();

void emit_download_progress(const DownloadHooks& hooks, const DownloadProgress& progress);

// Forgets the cached installed answer for `filename`, then emits the
// completion event for `bytes`.
void report_download_complete(const DownloadHooks& hooks, const std::string& filename,
                              std::uint64_t bytes, std::string speed);

// Logs "Falha no download de {}: {}", emits the error event, and returns the
// message as the download's error.
Error report_download_error(const DownloadHooks& hooks, const std::string& filename,
                            std::string message);

}  // namespace velquin
