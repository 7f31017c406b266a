/*
 * Turns the updater's results into replies for the page, passing its error texts on unchanged.
 * Opening the release page goes through the checker too, so the page opened belongs to a status
 * the checker returned and not to a link given by the caller.
 */
#include "commands/update_commands.h"

#include "tray/update_entry.h"
#include "updater/install.h"
#include "updater/release_link.h"

namespace velquin::commands {

Result<json::Json> check_for_update(updater::UpdateChecker& checker, bool force) {
  auto status = checker.check(force);
  if (!status) return make_error(status.error());
  // Reached only after a successful check; a failed one leaves the menu entry as it was.
  set_update_menu_label(*status);
  return updater::update_status_json(*status);
}

Result<json::Json> install_update(AppHandle& app) {
  auto status = updater::install_update(app);
  if (!status) return make_error(status.error());
  return updater::update_status_json(*status);
}

Result<void> open_release_page(updater::UpdateChecker& checker, platform::Opener& opener) {
  auto status = checker.check(false);
  if (!status) return make_error(status.error());
  // The status and the checker's server together decide the page; when none is accepted, the
  // opener is not called.
  auto page = updater::release_page_to_open(*status, checker.server());
  if (!page) return make_error("Não foi possível abrir o link: " + page.error());
  if (auto opened = opener.open_link(*page); !opened) {
    return make_error("Não foi possível abrir o link: " + opened.error());
  }
  return ok_result();
}

}  // namespace velquin::commands
