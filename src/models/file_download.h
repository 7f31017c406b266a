#pragma once
// A Whisper model file from its address into the models directory, through
// "<filename>.part": resumed with a range request when a part file is left,
// started again when the server cannot resume it, and moved into place only
// when the byte count matches the server's total.
//
// Threading: blocks the calling task thread for the whole transfer.

#include <filesystem>
#include <string>

#include "models/download_reports.h"
#include "util/result.h"

namespace velquin {

// `filename` has passed the model-name test; `url` is its catalogue address.
// The path of the installed file, or the error text (an error event has been
// emitted for every error but the registry's and the final move's).
Result<std::filesystem::path> download_model_file(const DownloadHooks& hooks,
                                                  const std::string& url,
                                                  const std::string& filename);

}  // namespace velquin
