/*
 * Fetches the missing files of a package one after another, each through its own part file, and
 * reports progress for the package as a whole. download_package claims the name, settles the cases
 * that need no network, then walks the catalogue's file list and hands each absent or short file
 * to download_package_file with a shared client and meter. That function makes at most two
 * requests, the second only when the server cannot continue the part file. It reports its own
 * errors, so the caller only passes the text on.
 */
#include "models/package_download.h"

#include <algorithm>
#include <system_error>

#include "catalog/catalog.h"
#include "catalog/data_dirs.h"
#include "catalog/model_files.h"
#include "models/deleted_models.h"
#include "models/download_bound.h"
#include "models/download_meter.h"
#include "models/download_registry.h"
#include "models/model_filename.h"
#include "models/part_transfer.h"
#include "util/system_message.h"

namespace velquin {

namespace {

namespace fs = std::filesystem;

constexpr PartFileTexts kPackagePartTexts = {
    "Falha ao gravar o modelo: ",
    "Falha ao gravar o modelo: ",
    "Falha ao gravar o modelo: ",
};

constexpr const char* kNoPackageRepository =
    "O repositório dos pacotes Parakeet não está configurado nesta versão do Velquin; este modelo "
    "não pode ser baixado.";

// Holds references only, so it must not outlive the call it is built for. With minimum sizes of
// 10, 20 and 30, the third file starts with done at 30.
struct PackageFileJob {
  const DownloadHooks& hooks;
  const std::string& package;
  net::HttpClient& client;
  PackageDownloadMeter& meter;
  std::uint64_t done;    // the minimum sizes of the files before this one
  std::uint64_t budget;  // what is left of the package's bound for this file
};

// One file of the package, from its part file (when one is left) to its name.
Result<void> download_package_file(const PackageFileJob& job, const PackageFile& file,
                                   const fs::path& dir) {
  const fs::path dest = dir / std::string(file.name);
  const fs::path part = dir / (std::string(file.name) + ".part");
  std::error_code ignored;
  const auto found = part_file_offset(part);
  if (!found) {
    return report_download_error(job.hooks, job.package, kPackagePartTexts.open_to_restart + found.error());
  }
  std::uint64_t offset = *found;
  // A part longer than the minimum size is dropped and fetched anew: with a minimum of 100, a part
  // of 120 restarts at 0, while one of 100 or less is resumed.
  if (offset > file.min_size_bytes) {
    fs::remove(part, ignored);
    offset = 0;
  }
  const std::string url = package_file_url(file);
  Clock& clock = *job.hooks.clock;

  // The request number allows one restart; each turn builds a new transfer because the offset may
  // have changed.
  for (int request = 1;; ++request) {
    PartTransfer transfer(
        part, offset, kPackagePartTexts, job.budget,
        [&](const PartTransfer&) { job.meter.start_file(job.done, file.min_size_bytes, clock.now()); },
        [&](std::uint64_t count) {
          // The meter decides which pieces are worth an event; for the others it returns nothing.
          if (auto progress = job.meter.after_piece(count, clock.now())) {
            emit_download_progress(job.hooks, *progress);
          }
        });
    const net::HttpOutcome outcome = job.client.get({url, offset}, transfer);
    switch (outcome.end) {
      case net::HttpEnd::request_failed:
      case net::HttpEnd::body_failed:
        // The part file stays on disk here, so the next download can resume from it.
        return report_download_error(job.hooks, job.package,
                                     "Falha de conexão ao baixar modelo: " + outcome.error);
      case net::HttpEnd::receiver_failed:
        return report_download_error(job.hooks, job.package, outcome.error);
      case net::HttpEnd::stopped:
        // Leaves the switch, not the loop: the reason for the stop is worked out from the transfer
        // below.
        break;
      case net::HttpEnd::complete: {
        // Closing flushes the bytes to disk first, so the final name is never given to data whose
        // write failed.
        if (auto closed = transfer.close(); !closed) {
          return report_download_error(job.hooks, job.package, closed.error());
        }
        // Both tests are needed: the minimum size catches a short file when no total helps, and
        // the declared total catches one that is past the minimum but cut off. A part file that
        // cannot be read counts as 0.
        if (file_size_of(part).value_or(0) < file.min_size_bytes || !transfer.matches_declared_total()) {
          return report_download_error(job.hooks, job.package, "O download do modelo ficou incompleto.");
        }
        std::error_code error;
        // Both names are in the same directory, so the rename replaces a short older file in one
        // step.
        fs::rename(part, dest, error);
        if (error) {
          return report_download_error(job.hooks, job.package,
                                       "Falha ao concluir o modelo: " + system_message(error.value()));
        }
        return ok_result();
      }
    }

    if (transfer.failure()) {
      return report_download_error(job.hooks, job.package, *transfer.failure());
    }
    // The server will not continue this part file: once more from the start.
    const bool resume_unusable =
        transfer.answer() == ServerAnswer::range_refused || transfer.answer() == ServerAnswer::wrong_range;
    // On a second refusal the loop does not restart again but falls to the errors below, which
    // keeps a stubborn server from causing endless requests.
    if (resume_unusable && request == 1) {
      fs::remove(part, ignored);
      offset = 0;
      continue;
    }
    if (transfer.answer() == ServerAnswer::wrong_range) {
      return report_download_error(job.hooks, job.package,
                                   "O servidor recusou a retomada do download. Tente novamente.");
    }
    return report_download_error(job.hooks, job.package,
                                 "Servidor de modelos retornou erro HTTP " +
                                     net::status_text(transfer.status()) +
                                     ". Tente novamente em instantes.");
  }
}

}  // namespace

// Errors before the claim is settled return only their text; from there on they are also reported
// through the hooks.
Result<fs::path> download_package(const DownloadHooks& hooks, const std::string& filename) {
  const ParakeetPackage* package = find_parakeet_package(filename);
  if (!package) return make_error(kInvalidModelName);
  const fs::path dir = models_dir() / filename;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return make_error("Falha ao criar a pasta do modelo: " + system_message(error.value()));

  auto claim = claim_download(filename);
  if (!claim) return make_error(claim.error());
  // The claim has three outcomes: an error, an empty value when the name is already being
  // downloaded, and a held claim, which stays in this local until the function returns.
  if (!claim->has_value()) return report_download_error(hooks, filename, kAlreadyDownloading);
  // Done only once the claim is held, so a refused second request leaves the deletion record as it
  // is.
  forget_deleted_model(filename);

  std::uint64_t expected = 0;
  for (const PackageFile& file : package->files) expected += file.min_size_bytes;
  // Comes before the repository test, so a package complete on disk succeeds even when no
  // repository is configured.
  if (parakeet_package_complete(dir)) {
    report_download_complete(hooks, filename, expected, "Já instalado");
    return dir;
  }

  if (package->repository.empty()) return report_download_error(hooks, filename, kNoPackageRepository);
  auto client = net::HttpClient::create(download_client_options());
  if (!client) {
    return report_download_error(hooks, filename, "Falha ao criar cliente HTTP: " + client.error());
  }
  PackageDownloadMeter meter(filename, expected);
  const std::uint64_t bound = download_bound(filename);
  std::uint64_t done = 0;
  for (const PackageFile& file : package->files) {
    const auto present = file_size_of(dir / std::string(file.name));
    if (!present || *present < file.min_size_bytes) {
      // The min keeps the unsigned subtraction from wrapping: a bound of 100 with 30 done leaves
      // 70, and with 120 done leaves 0.
      const std::uint64_t budget = bound - std::min(bound, done);
      auto fetched = download_package_file({hooks, filename, *client, meter, done, budget}, file, dir);
      if (!fetched) return make_error(fetched.error());
    }
    // Files already present count too, so progress in a resumed package starts after them. The sum
    // uses minimum sizes, like the expected total, and so ends exactly there.
    done += file.min_size_bytes;
  }
  report_download_complete(hooks, filename, expected, "");
  return dir;
}

}  // namespace velquin
