/*
 * Downloads one model into a ".part" file beside its final place and renames it once the length is
 * right. A claim on the filename is held throughout, and `PartTransfer` receives the bytes while a
 * meter thins out the progress events. An interrupted transfer can leave its part file for a later
 * call to resume. If the server will not continue from that offset, the part file is removed and
 * the download is tried once more, so there are at most two requests.
 */
#include "models/file_download.h"

#include <optional>
#include <system_error>

#include "catalog/data_dirs.h"
#include "models/deleted_models.h"
#include "models/download_bound.h"
#include "models/download_meter.h"
#include "models/download_registry.h"
#include "models/part_transfer.h"
#include "net/http.h"
#include "util/logging.h"
#include "util/system_message.h"

namespace velquin {

namespace {

namespace fs = std::filesystem;

constexpr PartFileTexts kModelFilePartTexts = {
    "Falha ao retomar arquivo temporário: ",
    "Falha ao criar arquivo temporário: ",
    "Erro ao gravar dados no disco: ",
};
constexpr const char* kResumeRefused = "O servidor recusou a retomada do download. Tente novamente.";

// The part file becomes the model; its size is the installed size. These
// failures end the download without an event.
Result<std::uint64_t> finish_model_file(const fs::path& part, const fs::path& target) {
  std::error_code error;
  // The size is read before the rename and returned, so the caller reports what is on disk rather
  // than a count kept in memory.
  const std::uintmax_t size = fs::file_size(part, error);
  if (error) return make_error("Erro ao verificar o modelo baixado: " + system_message(error.value()));
  if (fs::exists(target, error)) {
    fs::remove(target, error);
    if (error) return make_error("Erro ao substituir modelo existente: " + system_message(error.value()));
  }
  // Both paths are in the models directory, so the rename needs no copying between file systems.
  // The final name therefore appears only with the full content behind it.
  fs::rename(part, target, error);
  if (error) return make_error("Erro ao mover modelo concluído: " + system_message(error.value()));
  return static_cast<std::uint64_t>(size);
}

}  // namespace

Result<fs::path> download_model_file(const DownloadHooks& hooks, const std::string& url,
                                     const std::string& filename) {
  const auto log = logging::get(kDownloadLogTarget);
  const fs::path models = models_dir();
  const fs::path target = models / filename;
  const fs::path part = models / (filename + ".part");
  log->info("Iniciando download do modelo: {} de {}", filename, url);

  // The claim is a local variable, so every return below releases the name, after the last file
  // operation and event.
  auto claim = claim_download(filename);
  if (!claim) return make_error(claim.error());
  if (!claim->has_value()) return report_download_error(hooks, filename, kAlreadyDownloading);
  // The mark is cleared only once the claim is won, so a rejected duplicate request leaves it as
  // it is. It is cleared before the transfer, so a download that fails later has still removed it.
  forget_deleted_model(filename);

  auto client = net::HttpClient::create(download_client_options());
  if (!client) {
    return report_download_error(hooks, filename, "Falha ao criar cliente HTTP: " + client.error());
  }
  if (is_model_downloaded(filename)) {
    report_download_complete(hooks, filename, file_size_of(target).value_or(0), "Já instalado");
    return target;
  }

  Clock& clock = *hooks.clock;
  // The loop has no condition of its own: the first pass may resume, the second follows a refused
  // resumption, and the test on `attempt` below ends it.
  for (int attempt = 1;; ++attempt) {
    // The offset is read again on each pass, because the pass before may have removed the part
    // file.
    const auto found = part_file_offset(part);
    if (!found) {
      return report_download_error(hooks, filename, kModelFilePartTexts.open_to_restart + found.error());
    }
    const std::uint64_t offset = *found;
    // The meter needs the start and the total, which are known only when the server has answered.
    // It is therefore empty until the first callback fills it, and that callback has to run before
    // the one for the pieces. Both hold it by reference, so it is declared ahead of the transfer.
    std::optional<FileDownloadMeter> meter;
    PartTransfer transfer(
        part, offset, kModelFilePartTexts, download_bound(filename),
        [&](const PartTransfer& started) {
          if (started.answer() == ServerAnswer::whole_file && started.offset() > 0) {
            log->warn("Servidor não suporta retomada para {}; recomeçando do zero.", filename);
          }
          // A length the server did not declare becomes 0, which the meter treats as unknown.
          meter.emplace(filename, started.start(), started.declared_total().value_or(0), clock.now());
          emit_download_progress(hooks, meter->first_event());
        },
        [&](std::uint64_t count) {
          if (auto progress = meter->after_piece(count, clock.now())) {
            emit_download_progress(hooks, *progress);
          }
        });
    const net::HttpOutcome outcome = client->get({url, offset}, transfer);

    switch (outcome.end) {
      case net::HttpEnd::request_failed:
        return report_download_error(hooks, filename,
                                     "Falha de conexão ao baixar modelo: " + outcome.error +
                                         ". Verifique sua internet e tente novamente.");
      case net::HttpEnd::body_failed:
        return report_download_error(hooks, filename,
                                     "Download interrompido: " + outcome.error +
                                         ". O progresso foi salvo; tente novamente para retomar.");
      case net::HttpEnd::receiver_failed:
        return report_download_error(hooks, filename, outcome.error);
      // Only this case goes on below the switch, where the transfer itself tells why it stopped.
      case net::HttpEnd::stopped:
        break;
      case net::HttpEnd::complete: {
        // Closing comes before the rename, so that an error found while closing ends the download
        // and the file does not become the model.
        if (auto closed = transfer.close(); !closed) {
          return report_download_error(hooks, filename, closed.error());
        }
        // Only the length the server declared for the file makes it the
        // model: a short answer stays a part file, to be resumed.
        const std::uint64_t downloaded = transfer.count();
        if (!transfer.matches_declared_total()) {
          return report_download_error(hooks, filename,
                                       "Download incompleto (" + format_bytes(downloaded) + " de " +
                                           format_bytes(*transfer.declared_total()) +
                                           "). Tente novamente para retomar.");
        }
        auto size = finish_model_file(part, target);
        if (!size) return make_error(size.error());
        const std::string speed = meter->average_speed(downloaded, clock.now());
        log->info("Download concluído com sucesso: {}", target.string());
        // Reported only after the rename, so a page that asks about the model on this event finds
        // it in place.
        report_download_complete(hooks, filename, *size, speed);
        return target;
      }
    }

    // The transfer's own failure is looked at first, since it ends the download whatever the
    // server answered.
    if (transfer.failure()) return report_download_error(hooks, filename, *transfer.failure());
    if (transfer.answer() == ServerAnswer::http_error) {
      return report_download_error(hooks, filename,
                                   "Servidor de modelos retornou erro HTTP " +
                                       net::status_text(transfer.status()) +
                                       ". Tente novamente em instantes.");
    }
    // A part file the server says is whole. Only an exact match is: a longer
    // one holds bytes the model does not have, and starts again below.
    const auto total = transfer.range_total();
    // With an offset of 1000 and a total of 1000 the part file is finished without another byte.
    // An offset of 1200 against the same total falls through to the restart.
    if (transfer.answer() == ServerAnswer::range_refused && total && *total > 0 && offset == *total) {
      auto size = finish_model_file(part, target);
      if (!size) return make_error(size.error());
      report_download_complete(hooks, filename, *size, "Concluído");
      return target;
    }
    // The server will not continue this part file (a refused range, or a
    // partial answer from another byte than the one asked for, or one that
    // does not say how long the file is).
    if (attempt == 2) return report_download_error(hooks, filename, kResumeRefused);
    log->warn("Servidor recusou retomada para {}; reiniciando download do zero.", filename);
    std::error_code ignored;
    // A failed removal needs no handling of its own: the second pass would start from what is
    // still there, and another refusal ends the download.
    fs::remove(part, ignored);
  }
}

}  // namespace velquin
