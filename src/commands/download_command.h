#pragma once
// The `download_model` command's body: the model downloads (models/) with
// their progress sent to every window as `model-download-progress`.
//
// Threading: runs on a task thread and blocks it until the download ends;
// events are emitted from that thread.

#include <string>

#include "appstate/app_handle.h"
#include "util/result.h"

namespace velquin {

// The models-directory path of the installed file or package directory, or
// the download's error text.
Result<std::string> download_model(AppHandle& app, const std::string& url, const std::string& filename);

}  // namespace velquin
