/*
 * Runs the download on the calling thread and turns its progress reports into window events; the
 * hook borrows `app` by reference, so `app` must outlive the whole download.
 */
#include "commands/download_command.h"

#include "models/model_download.h"

namespace velquin {

Result<std::string> download_model(AppHandle& app, const std::string& url, const std::string& filename) {
  DownloadHooks hooks;
  hooks.emit = [&app](const DownloadProgress& progress) {
    app.emit(kDownloadProgressEvent, download_progress_json(progress));
  };
  auto installed = download_model_task(hooks, url, filename);
  if (!installed) return make_error(installed.error());
  return installed->string();
}

}  // namespace velquin
