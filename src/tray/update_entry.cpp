/*
 * Keeps the menu's update entry in step with release checks and carries out its selection.
 * `tray_update_task` uses a kept result that already found an update, or else forces a check on
 * the blocking pool; either way a found update leads to `download_and_install`. Failures of a
 * check or an installation are logged and sent to the pages, while a task that did not complete is
 * at most logged. `Task` is copied into the pool's closures so that its pieces stay at hand after
 * the menu's call has returned.
 */
#include "tray/update_entry.h"

#include "runtime/blocking_pool.h"
#include "status/tray_menu_items.h"
#include "updater/update_events.h"
#include "util/logging.h"

namespace velquin {

namespace {

using updater::UpdateStatus;

std::shared_ptr<spdlog::logger> update_entry_log() { return logging::get("velquin_lib::tray"); }

using Platform = std::shared_ptr<platform::UpdatePlatform>;

// The pieces of a task that outlive the menu's call.
struct Task {
  std::shared_ptr<AppHandle> app;
  // Checker and gate are plain references that the task does not keep alive, unlike the shared
  // application and platform.
  updater::UpdateChecker& checker;
  Platform platform;
  updater::InstallationGate& gate;
};

void download_and_install(const Task& task, const UpdateStatus& status) {
  // Sent before the task is queued, so the pages show the stage without waiting for a pool thread.
  updater::emit_update_status(*task.app, "downloading", "Baixando v" + status.latest_version + "…");
  runtime::blocking_pool()->spawn<Result<UpdateStatus>>(
      [task] {
        // `install_update` makes its own forced check, so the status passed in here only supplies
        // the version in the text above; the release installed may be a newer one.
        return updater::install_update(*task.app, task.checker, *task.platform, task.gate);
      },
      [app = task.app](runtime::TaskResult<Result<UpdateStatus>> done) {
        // A task that did not complete has nothing to show; a status means
        // there was nothing to install after all, and nothing is shown.
        if (!done.ok()) return;
        if (*done.value) {
          update_entry_log()->debug("Nada a instalar: {}", (*done.value)->message);
          return;
        }
        const std::string& error = done.value->error();
        update_entry_log()->warn("Instalar atualização: {}", error);
        updater::emit_update_status(*app, "error", error);
        // The selection came from the menu, perhaps with no window open, so the window is brought
        // up to show the error.
        app->open_main_window();
      });
}

}  // namespace

// With an update and latest version 1.4.0 the text is "Atualizar para v1.4.0…"; without one,
// current version 1.3.0 gives "Versão em dia (v1.3.0)".
std::string update_menu_label(const UpdateStatus& status) {
  return status.update_available ? "Atualizar para v" + status.latest_version + "…"
                                 : "Versão em dia (v" + status.current_version + ")";
}

void set_update_menu_label(const UpdateStatus& status) {
  auto items = tray_menu_items().lock();
  if (!items || !*items) return;
  (*items)->update.set_text(update_menu_label(status));
  (*items)->update.set_enabled(true);
}

void tray_update_task(AppHandle& app, updater::UpdateChecker& checker, Platform platform,
                      updater::InstallationGate& gate) {
  // Built before the branch because both paths need it; `platform` is moved from here on and only
  // `task.platform` may be used.
  const Task task{app.shared_from_this(), checker, std::move(platform), gate};
  // A kept check that found an update goes straight to the installation,
  // whatever its age; the installation asks the server again anyway.
  if (std::optional<UpdateStatus> cached = checker.cached(); cached && cached->update_available) {
    updater::emit_update_check(app, *cached);
    download_and_install(task, *cached);
    return;
  }
  runtime::blocking_pool()->spawn<Result<UpdateStatus>>(
      [&checker] { return checker.check(true); },
      [task](runtime::TaskResult<Result<UpdateStatus>> done) {
        // A task that did not complete has no value to read, so this test must come before
        // `*done.value`.
        if (!done.ok()) {
          update_entry_log()->warn("Verificar atualizações (join): {}", done.error);
          return;
        }
        const Result<UpdateStatus>& checked = *done.value;
        if (!checked) {
          update_entry_log()->warn("Verificar atualizações: {}", checked.error());
          updater::emit_update_status(*task.app, "error", checked.error());
          return;
        }
        // The entry is renamed before any download starts, so it names the found version even if
        // the installation then fails.
        set_update_menu_label(*checked);
        updater::emit_update_check(*task.app, *checked);
        if (checked->update_available) download_and_install(task, *checked);
      });
}

void tray_update_task(AppHandle& app) {
  tray_update_task(app, updater::update_checker(), platform::update_platform(),
                   updater::installation_gate());
}

}  // namespace velquin
