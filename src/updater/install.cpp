/*
 * Installs a release over the running application: check, download, signature test, staging, then
 * a script that takes over while the application exits. `install_update` owns the claim on the
 * gate and the work folder, and removes that folder when a later stage fails. `install_from_image`
 * opens the image, verifies and unpacks it, and has `stage_new_bundle` copy the bundle to its
 * staging path. The running bundle is not replaced by this code; the paths for the swap go to the
 * script. The order matters: nothing is unpacked before the signature test, and the application
 * exits only once the script has started.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "appstate/app_bundle.h"
#include "updater/image_download.h"
#include "updater/swap_script.h"
#include "updater/update_events.h"
#include "util/file_descriptor.h"
#include "util/logging.h"
#include "util/system_message.h"

namespace velquin::updater {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> updater_log() { return logging::get("velquin_lib::updater"); }

Result<void> write_script(const fs::path& path) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return make_error(system_message(errno));
  std::string_view rest = kSwapScript;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return make_error(system_message(errno));
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Closed and checked before returning, so the script is not started after a write error that
  // shows up only at closing.
  if (const int failed = fd.close()) return make_error(system_message(failed));
  return ok_result();
}

bool is_real_folder(const fs::path& path) {
  std::error_code error;
  // `symlink_status` does not follow links, so a link named like the bundle is refused even if it
  // leads to a folder. A missing path or an error also gives false.
  return fs::is_directory(fs::symlink_status(path, error));
}

}  // namespace

Result<void> stage_new_bundle(platform::UpdatePlatform& platform, const BundleSwap& swap,
                              const fs::path& unpacked_bundle) {
  // Either path being taken refuses the update, so the copy is not mixed with what an earlier swap
  // left there.
  if (something_at(swap.staged) || something_at(swap.backup)) {
    return make_error("Já existe uma atualização temporária. Tente novamente após reiniciar.");
  }
  if (auto copied = platform.copy_bundle(unpacked_bundle, swap.staged); !copied) {
    // The exact cause goes to the log only; the caller gets a text meant for the user.
    updater_log()->warn("Cópia da atualização: {}", copied.error());
    return make_error(
        "Não foi possível gravar no local de instalação. Verifique as permissões de Aplicativos.");
  }
  return ok_result();
}

Result<void> install_from_image(platform::UpdatePlatform& platform, const fs::path& target,
                                const fs::path& program, const fs::path& image,
                                const fs::path& work_folder, const std::string& version) {
  // Fetched first, so that a missing key ends the work before a folder is made or the image
  // opened.
  auto key = platform.trusted_key();
  if (!key) {
    updater_log()->warn("Chave de atualização: {}", key.error());
    return make_error("Não foi possível identificar o desenvolvedor do aplicativo atual.");
  }
  const fs::path mount = work_folder / "mount";
  // `mkdir` fails on an existing path, so the bundle is unpacked into a new, empty folder.
  if (::mkdir(mount.c_str(), 0777) != 0) {
    return make_error("Preparar imagem: " + system_message(errno));
  }

  // Declared outside the block because both are needed after the image has been closed.
  Result<void> staged = ok_result();
  std::optional<BundleSwap> swap;
  {
    // Closed at the end of this block, whichever way the staging went.
    auto opened = platform.open_image(image);
    if (!opened) return make_error("Montar atualização: " + opened.error());
    platform::UpdateImage& update = **opened;
    // Nothing of an image is unpacked before its signature is known good.
    if (!update.signed_by(*key, version)) {
      return make_error("A assinatura da atualização não corresponde ao desenvolvedor do Velquin.");
    }
    if (auto unpacked = update.unpack_into(mount); !unpacked) {
      updater_log()->warn("Abrir a atualização: {}", unpacked.error());
      return make_error("Não foi possível montar a atualização.");
    }
    const fs::path bundle = mount / "Velquin.app";
    if (!is_real_folder(bundle)) {
      updater_log()->warn("Abrir a atualização: {}", "no Velquin.app folder at the image's top level");
      return make_error("Não foi possível montar a atualização.");
    }
    swap = bundle_swap(target, ::getpid());
    if (!swap) return make_error("Local de instalação inválido.");
    // Kept rather than returned, so that a failed copy reaches the cleanup below after the image
    // is closed.
    staged = stage_new_bundle(platform, *swap, bundle);
  }
  if (!staged) {
    std::error_code ignored;
    // Takes away a partial copy, which would make the next attempt stop at the test in
    // `stage_new_bundle`. `swap` is set here, since an empty one has already returned; the backup
    // path is left alone.
    fs::remove_all(swap->staged, ignored);
    return staged;
  }

  const fs::path script = work_folder / "install.sh";
  if (auto written = write_script(script); !written) {
    return make_error("Preparar instalação: " + written.error());
  }
  // The arguments go by position: process id, staged, target, backup, work folder, program. Any
  // change of order must be made in kSwapScript too.
  auto started = platform.start_install_script(
      script, {std::to_string(::getpid()), swap->staged.string(), swap->target.string(),
               swap->backup.string(), work_folder.string(), program.string()});
  if (!started) return make_error("Iniciar atualização: " + started.error());
  return ok_result();
}

// One gate for the whole process, made on first use, so installations that use it compete for the
// same claim.
InstallationGate& installation_gate() {
  static InstallationGate gate;
  return gate;
}

Result<UpdateStatus> install_update(AppHandle& app, UpdateChecker& checker,
                                    platform::UpdatePlatform& platform, InstallationGate& gate) {
  // Claimed before the check and the download, so a second request is turned away before it costs
  // any network traffic.
  InstallationGate::Claim claim = gate.claim();
  if (!claim) return make_error(kInstallationRunning);
  auto status = checker.check(true);
  // A failed check and "no update" both go back unchanged; the menu's task shows the first as an
  // error and the second not at all.
  if (!status || !status->update_available) return status;
  if (!status->download_url) {
    return make_error("Não há instalador para esta plataforma na release.");
  }

  // The target is settled before the download, so a program run from outside a bundle is refused
  // without fetching an image.
  auto executable = platform.running_executable();
  if (!executable) return make_error("Caminho do aplicativo: " + executable.error());
  const std::optional<fs::path> target = app_bundle_of(*executable);
  if (!target) return make_error("Abra o Velquin instalado em Aplicativos antes de atualizar.");

  // Old folders go before the new one is made, so this sweep cannot meet the folder of this run.
  remove_stale_work_folders();
  auto work_folder = create_work_folder(::getpid());
  if (!work_folder) return make_error("Pasta temporária de atualização: " + work_folder.error());
  // Called on the spot: errors from the download and from the installation meet in one result and
  // share one cleanup.
  auto handed_over = [&]() -> Result<void> {
    auto image = download_image(checker.server(), *status, *work_folder);
    if (!image) return make_error(image.error());
    // The program is passed relative to the bundle:
    // "/Applications/Velquin.app/Contents/MacOS/velquin" becomes "Contents/MacOS/velquin", which
    // stays meaningful after the bundle is replaced.
    return install_from_image(platform, *target, executable->lexically_relative(*target), *image,
                              *work_folder, status->latest_version);
  }();
  if (!handed_over) {
    // A failed installation leaves nothing worth keeping; every retry of a
    // bad release would otherwise add one more folder with its image.
    std::error_code ignored;
    fs::remove_all(*work_folder, ignored);
    return make_error(handed_over.error());
  }

  // Reached only with the script started. The work folder is kept on this path, because the script
  // lies in it and receives its path.
  claim.keep();
  // Sent before the exit is requested, so the pages can still be told why the application closes.
  emit_update_status(app, "restarting", "Atualização verificada. O Velquin vai reiniciar.");
  (void)app.exit(0);
  return status;
}

Result<UpdateStatus> install_update(AppHandle& app) {
  // The shared pointer returned by `update_platform` is a temporary that lives until the call
  // ends, so the reference stays valid throughout the installation.
  return install_update(app, update_checker(), *platform::update_platform(), installation_gate());
}

}  // namespace velquin::updater
