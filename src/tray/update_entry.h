#pragma once
// The menu's update entry: its text after each release check, and what its
// selection does (a forced check unless a kept one already found an update,
// then the download and installation, with their stages sent to the pages).
//
// Threading: set_update_menu_label from any thread. tray_update_task
// returns at once; its check and installation run on the blocking pool and
// its events are sent from there. Selecting the entry again while a task
// runs starts another, independent one (the installation refuses a second
// one at a time).

#include <string>

#include "appstate/app_handle.h"
#include "platform/update_image.h"
#include "updater/install.h"
#include "updater/release_check.h"

namespace velquin {

// "Atualizar para v{latest}…" when an update is available, else
// "Versão em dia (v{current})".
std::string update_menu_label(const updater::UpdateStatus& status);

// Sets the entry's text and enables it; nothing while the menu is not built
// or its cell is poisoned.
void set_update_menu_label(const updater::UpdateStatus& status);

// `checker` and `gate` must outlive the task.
void tray_update_task(AppHandle& app, updater::UpdateChecker& checker,
                      std::shared_ptr<platform::UpdatePlatform> platform,
                      updater::InstallationGate& gate);
// With the process's checker, platform and gate.
void tray_update_task(AppHandle& app);

}  // namespace velquin
