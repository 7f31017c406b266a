/*
 * Packs the updater's results into JSON payloads and emits them through the app handle.
 */
#include "updater/update_events.h"

namespace velquin::updater {

void emit_update_check(AppHandle& app, const UpdateStatus& status) {
  app.emit(kUpdateCheckEvent, update_status_json(status));
}

void emit_update_status(AppHandle& app, std::string_view state, const std::string& message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // Set before state because ordered_json keeps insertion order.
  payload["message"] = message;
  payload["state"] = state;
  app.emit(kUpdateStatusEvent, payload);
}

}  // namespace velquin::updater
