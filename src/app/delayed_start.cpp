/*
 * Queues one timer task that holds the handle weakly and posts the real work to the main loop.
 */
#include "app/delayed_start.h"

#include <memory>

#include "hotkey/listener_lifecycle.h"
#include "status/status.h"

namespace velquin {

void schedule_delayed_start(AppHandle& app) {
  std::weak_ptr<AppHandle> weak = app.weak_from_this();
  app.run_after(kDelayedStartDelay, [weak] {
    std::shared_ptr<AppHandle> handle = weak.lock();
    if (!handle) return;
    handle->post_to_main([handle] {
      // Before the refresh, so the status reflects this attempt.
      ensure_hotkey_listener(*handle);
      refresh_status(*handle);
    });
  });
}

}  // namespace velquin
