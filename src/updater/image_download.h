#pragma once
// The release's image fetched into the work folder, under the chosen asset's
// name ("Velquin-update.bin" without one). https only, redirects included;
// the 30-second time-out bounds each wait for the server, not the whole
// download.
//
// Threading: blocks on the network; any thread.

#include <cstdint>
#include <filesystem>

#include "updater/release_server.h"
#include "updater/update_status.h"
#include "util/result.h"

namespace velquin::updater {

// No release comes near this; an image announced or sent past it is a
// server filling the disk.
inline constexpr std::uint64_t kImageMaxBytes = std::uint64_t{2048} * 1024 * 1024;

// The downloaded file. The error is the failing stage's text:
// "Não foi possível preparar o cliente HTTP: {}", "Download falhou: {}",
// "Download HTTP {}", "Pasta de download: {}", "Criar arquivo: {}",
// "Gravar arquivo: {}", or "Download maior que {} MB; a atualização foi
// descartada." for an image past `max_bytes` (what was written of it is
// removed).
Result<std::filesystem::path> download_image(const ReleaseServer& server,
                                             const UpdateStatus& status,
                                             const std::filesystem::path& work_folder,
                                             std::uint64_t max_bytes = kImageMaxBytes);

}  // namespace velquin::updater
