#pragma once
// The release's image fetched into the work folder, under the chosen asset's
// name ("Velquin-update.bin" without one). https only, redirects included;
// the 30-second time-out bounds each wait for the server, not the whole
// download.
//
// Threading: blocks on the network; any thread.

#include <filesystem>

#include "updater/release_server.h"
#include "updater/update_status.h"
#include "util/result.h"

namespace velquin::updater {

// The downloaded file. The error is the failing stage's text:
// "Não foi possível preparar o cliente HTTP: {}", "Download falhou: {}",
// "Download HTTP {}", "Pasta de download: {}", "Criar arquivo: {}" or
// "Gravar arquivo: {}".
Result<std::filesystem::path> download_image(const ReleaseServer& server,
                                             const UpdateStatus& status,
                                             const std::filesystem::path& work_folder);

}  // namespace velquin::updater
