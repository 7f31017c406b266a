#pragma once
// A model download as the `download_model` command asks for it: a Whisper
// model file from its catalogue address, or a Parakeet-family package file
// by file. The page passes the address it shows; it is used only when it is
// the catalogue's own address for that file, so no page can make the
// program fetch from anywhere else.
//
// Threading: blocks the calling task thread until the model is in place or
// the download failed; progress goes to the hooks meanwhile. Downloads of
// different names may run at once.

#include <filesystem>
#include <string>

#include "models/download_reports.h"
#include "util/result.h"

namespace velquin {

inline constexpr const char* kUnknownDownloadAddress =
    "Endereço de download não confere com o catálogo de modelos.";

// The installed file's or package directory's path, or the error text.
Result<std::filesystem::path> download_model_task(const DownloadHooks& hooks,
                                                  const std::string& url,
                                                  const std::string& filename);

}  // namespace velquin
