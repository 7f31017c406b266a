/*
 * Supplies the HTTP settings of downloads and the reports that end them. Both end reports go
 * through `emit_download_progress`, which shields the download from a sink that is unset or
 * throws.
 */
#include "models/download_reports.h"

#include <exception>
#include <utility>

#include "catalog/data_dirs.h"
#include "util/logging.h"

namespace velquin {

net::HttpClientOptions download_client_options() {
  net::HttpClientOptions options;
  options.user_agent = "Velquin/" VELQUIN_VERSION;
  options.connect_timeout = std::chrono::seconds(30);
  options.read_timeout = std::chrono::seconds(120);
  return options;
}

void emit_download_progress(const DownloadHooks& hooks, const DownloadProgress& progress) {
  // Calling an empty `std::function` would throw, so a missing sink is passed over first.
  if (!hooks.emit) return;
  try {
    hooks.emit(progress);
  } catch (...) {
    // The pages miss one event; the download goes on.
  }
}

void report_download_complete(const DownloadHooks& hooks, const std::string& filename,
                              std::uint64_t bytes, std::string speed) {
  // The cached answer must go before the event does, or a page that reacts at once could still be
  // told the old state.
  invalidate_model_cache(filename);
  emit_download_progress(hooks, completed_progress(filename, bytes, std::move(speed)));
}

Error report_download_error(const DownloadHooks& hooks, const std::string& filename,
                            std::string message) {
  logging::get(kDownloadLogTarget)->error("Falha no download de {}: {}", filename, message);
  // The log and the event use `message` before it is moved into the returned error; the order
  // matters.
  emit_download_progress(hooks, failed_progress(filename, message));
  return make_error(std::move(message));
}

}  // namespace velquin
