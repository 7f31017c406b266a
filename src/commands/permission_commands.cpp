/*
 * Carries each permission call to the thread that may serve it and waits there for the answer. The
 * id decides the way: a closure posted to the main loop, or a task on the blocking pool, and both
 * end in request_permission_on_main. Once an answer is back, a second closure is posted to the
 * main loop to start the listener and refresh the status, and nobody waits for that one.
 */
#include "commands/permission_commands.h"

#include <future>
#include <memory>

#include "commands/await_blocking.h"
#include "hotkey/listener_lifecycle.h"
#include "platform/permissions.h"
#include "status/status.h"
#include "velquin_mic.h"

namespace velquin::commands {

namespace {

// The request comes before the read, so the system has been asked even when the answer is denied.
// Listed access alone is not enough for granted: the probe must succeed as well.
PermissionState listen_access_state() {
  std::shared_ptr<platform::Permissions> layer = platform::permissions();
  layer->request_listen_event_access();
  if (!layer->listen_event_access()) return PermissionState::denied;
  return input_monitoring_probe() ? PermissionState::granted : PermissionState::denied;
}

// A result that is neither granted nor denied reads as not determined, so an unexpected value is
// never taken for a grant.
PermissionState microphone_answer() {
  switch (velquin_request_mic_access()) {
    case VELQUIN_MIC_GRANTED:
      return PermissionState::granted;
    case VELQUIN_MIC_DENIED:
      return PermissionState::denied;
    default:
      return PermissionState::not_determined;
  }
}

// The system prompts of these two belong to the main thread.
bool asked_on_main(const std::string& id) { return id == "input_monitoring" || id == "accessibility"; }

// The request on the main thread, answered through a one-shot channel. A
// closure dropped unanswered breaks the channel and the wait ends with it.
Result<PermissionStatus> request_on_main(AppHandle& app, const std::string& id) {
  // The promise cannot be copied but the shared pointer to it can, which keeps the closure
  // copyable. The wait below has no time limit, so calling this on the main thread would block the
  // very loop that has to run the closure.
  auto channel = std::make_shared<std::promise<PermissionStatus>>();
  std::future<PermissionStatus> answer = channel->get_future();
  // The pointer is moved, not copied, into the closure: a reference kept here would hold the
  // promise alive after the closure was dropped, and the wait would never end.
  const bool posted = app.post_to_main(
      [channel = std::move(channel), id] { channel->set_value(request_permission_on_main(id)); });
  if (!posted) return make_error("Falha ao pedir permissão: the main loop has ended");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return make_error("Falha ao pedir permissão: receiving on a closed channel");
  }
}

// Takes every id that asked_on_main does not name: the microphone, and also unknown ids, which
// come back without a prompt.
Result<PermissionStatus> request_on_pool(const std::string& id) {
  runtime::TaskResult<PermissionStatus> done =
      await_blocking<PermissionStatus>([id] { return request_permission_on_main(id); });
  if (!done.ok()) return make_error("Falha ao pedir permissão: " + done.error);
  return std::move(*done.value);
}

}  // namespace

Result<std::vector<PermissionStatus>> check_setup_permissions() {
  runtime::TaskResult<std::vector<PermissionStatus>> done =
      await_blocking<std::vector<PermissionStatus>>(permission_snapshot);
  if (!done.ok()) return make_error("Falha ao verificar permissões: " + done.error);
  return std::move(*done.value);
}

PermissionStatus request_permission_on_main(const std::string& id) {
  PermissionStatus status{id, true, PermissionState::not_required};
  if (id == "input_monitoring") {
    status.state = listen_access_state();
  } else if (id == "accessibility") {
    status.state = platform::permissions()->accessibility_trusted_with_prompt()
                       ? PermissionState::granted
                       : PermissionState::denied;
  } else if (id == "microphone") {
    status.state = microphone_answer();
  } else {
    // An unknown id such as "camera" keeps the initial not_required state and only loses its
    // required flag.
    status.required = false;
  }
  return status;
}

Result<PermissionStatus> request_permission(AppHandle& app, const std::string& id) {
  Result<PermissionStatus> status = asked_on_main(id) ? request_on_main(app, id) : request_on_pool(id);
  // Only a request that failed to run stops here; a denied answer goes on to the refresh below.
  if (!status) return status;
  // A freshly granted Input Monitoring starts the key; the status line
  // follows every answer. A loop that has ended has nothing to refresh.
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  (void)app.post_to_main([handle] {
    // The listener is tried first, so the status refresh comes after its start and not before.
    ensure_hotkey_listener(*handle);
    refresh_status(*handle);
  });
  return status;
}

Result<void> open_permission_settings(const std::string& id) { return open_privacy_settings(id); }

}  // namespace velquin::commands
