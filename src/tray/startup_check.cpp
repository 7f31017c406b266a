/*
 * Waits out the launch, runs one unforced release check on the blocking pool and hands the result
 * to the pages and the menu.
 */
#include "tray/startup_check.h"

#include "runtime/blocking_pool.h"
#include "tray/update_entry.h"
#include "updater/update_events.h"
#include "util/logging.h"

namespace velquin {

void updater_startup_check(AppHandle& app, updater::UpdateChecker& checker) {
  // The timer holds the application weakly, so a pending wait does not keep it alive.
  app.run_after(kStartupCheckDelay, [weak = app.weak_from_this(), &checker] {
    std::shared_ptr<AppHandle> handle = weak.lock();
    if (!handle) return;
    runtime::blocking_pool()->spawn<Result<updater::UpdateStatus>>(
        [&checker] { return checker.check(false); },
        [handle](runtime::TaskResult<Result<updater::UpdateStatus>> done) {
          auto log = logging::get("velquin_lib::updater");
          // The join result is tested first, because `done.value` is read only for a task that
          // completed; then comes the check's own result.
          if (!done.ok()) {
            log->warn("Checagem de atualização (join): {}", done.error);
          } else if (!*done.value) {
            log->warn("Checagem de atualização: {}", done.value->error());
          } else {
            updater::emit_update_check(*handle, **done.value);
            set_update_menu_label(**done.value);
          }
        });
  });
}

}  // namespace velquin
