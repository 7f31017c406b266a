#pragma once
// The update commands of the settings page: check_for_update (which also
// refreshes the menu's update entry), install_update and open_release_page.
//
// Threading: each waits for the network. check_for_update and
// open_release_page run on a task command's thread; install_update on the
// main thread, which it holds until the process ends or the installation
// fails.

#include "appstate/app_handle.h"
#include "platform/opener.h"
#include "updater/release_check.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace velquin::commands {

// The status's JSON, or the check's text.
Result<json::Json> check_for_update(updater::UpdateChecker& checker, bool force);

// The status's JSON when nothing is installed, or the installation's text.
Result<json::Json> install_update(AppHandle& app);

// A kept or new check's release page, opened by the desktop. Errors: the
// check's text, "Não foi possível abrir o link: {}".
Result<void> open_release_page(updater::UpdateChecker& checker, platform::Opener& opener);

}  // namespace velquin::commands
