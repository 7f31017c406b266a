/*
 * Starts or ends the dictation-key listener to match the Input Monitoring permission and records
 * what the listener reports. ensure_hotkey_listener claims listener_active, numbers the new
 * listener and detaches its thread; reports come back through on_listener_ready, which updates the
 * flags and asks for a status refresh. Both flags must be false before another listener can start.
 */
#include "hotkey/listener_lifecycle.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "status/readiness.h"
#include "status/status.h"
#include "util/end_program.h"
#include "util/logging.h"

namespace velquin {

namespace {

// A permission not yet decided counts as missing, like a denied one; without such an entry the
// answer is false and the listener may start.
bool input_monitoring_missing(const std::vector<PermissionStatus>& snapshot) {
  for (const PermissionStatus& entry : snapshot) {
    if (entry.id == "input_monitoring") {
      return entry.state == PermissionState::denied ||
             entry.state == PermissionState::not_determined;
    }
  }
  return false;
}

}  // namespace

HotkeyCallbacks make_hotkey_callbacks(AppHandle& app, std::uint64_t generation) {
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  HotkeyCallbacks callbacks;
  callbacks.start = [handle] { on_hotkey_start(*handle); };
  callbacks.stop = [handle] { on_hotkey_stop(*handle); };
  callbacks.probe = [handle] { on_hotkey_probe(*handle); };
  callbacks.ready = [handle, generation](bool ok) { on_listener_ready(*handle, generation, ok); };
  return callbacks;
}

void ensure_hotkey_listener(AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  if (!state) end_program(kFatalStatus, "state not managed for field `state` on command; use `manage` first");

  if (input_monitoring_missing(permission_snapshot())) {
    if (!state->listener_active->load() && !state->key_registered->load()) return;
    logging::lib()
        ->warn("Monitoramento de Entrada ausente; encerrando o listener da tecla.");
    // The listener's last report clears both flags once its run loop returns.
    if (std::shared_ptr<platform::RunLoop> run_loop = listener_run_loop()) run_loop->stop();
    return;
  }

  if (state->key_registered->load() || state->listener_active->load()) return;
  // Two callers can both pass the check above; the exchange lets only one of them see false and go
  // on.
  if (state->listener_active->exchange(true)) return;
  // fetch_add returns the old value: with the counter at 3 this listener gets 4, and a later
  // report carrying 3 is ignored.
  const std::uint64_t generation = state->listener_generation.fetch_add(1) + 1;

  HotkeyCallbacks callbacks = make_hotkey_callbacks(app, generation);
  try {
    std::thread(hotkey_listener, state->hotkey, state->probe_mode, state->is_recording,
                std::move(callbacks))
        .detach();
  } catch (const std::exception&) {
    end_program(kFatalStatus, "failed to spawn the dictation-key listener thread");
  }
}

void on_listener_ready(AppHandle& app, std::uint64_t generation, bool ok) {
  std::shared_ptr<AppState> state = app.state();
  if (!state || state->listener_generation.load() != generation) return;
  state->key_registered->store(ok);
  // A true report leaves listener_active set; a false one leaves both flags clear, so a later
  // ensure_hotkey_listener can start afresh.
  if (!ok) state->listener_active->store(false);
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  // A failed post means the loop has ended; nothing is left to refresh.
  app.post_to_main([handle] { refresh_status(*handle); });
}

}  // namespace velquin
