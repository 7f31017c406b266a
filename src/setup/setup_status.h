#pragma once
// The one record the setup page learns everything from, polled every two
// seconds: the settings, the permissions, the hardware tier, the model to
// offer and whether the dictation can run, with the menu-bar title that says
// so.
//
// Threading: main thread (the setup commands). The settings lock is held only
// to copy the record; the permission snapshot, the hardware test and the
// model tests run without it and may read the disk.

#include <optional>
#include <string>
#include <vector>

#include "appstate/app_state.h"
#include "catalog/catalog.h"
#include "settings/config.h"
#include "status/readiness.h"
#include "util/json_strict.h"
#include "util/result.h"

namespace velquin {

struct SetupStatus {
  bool onboarding_complete = false;
  // Setup is complete but a required permission the user did not skip is
  // missing: the setup window runs again for it.
  bool repair = false;
  // The pages were written for one platform and plan their steps by it.
  std::string platform = "mac";
  std::string device_tier;  // "limited" or "capable"
  std::vector<PermissionStatus> permissions;
  AppConfig config;
  ModelInfo recommended;
  std::vector<ModelInfo> models;
  bool model_ready = false;
  // The file name of the model the next dictation would use.
  std::optional<std::string> active_model_filename;
  bool listener_running = false;
  bool can_record = false;
  bool can_paste = false;
  std::string tray_label;

  bool operator==(const SetupStatus&) const = default;
};

// Fails only on a poisoned settings lock: "Erro ao obter configuração: {}".
Result<SetupStatus> build_setup_status(const AppState& state);

// The keys in the record's order; permissions, config and models in their
// own wire forms.
json::Json setup_status_json(const SetupStatus& status);

}  // namespace velquin
