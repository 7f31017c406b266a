#pragma once
// The setup page's permission commands: read all three permissions, ask the
// system for one, open the privacy pane where the user grants one by hand.
//
// Threading: `check_setup_permissions` and `request_permission` run on a task
// command's thread and wait there; the Input Monitoring and Accessibility
// requests run on the main thread (posted, without a time limit), the
// microphone's on the blocking pool, where it may wait for the user's answer.
// `open_permission_settings` runs on the main thread.

#include <string>
#include <vector>

#include "appstate/app_handle.h"
#include "status/readiness.h"
#include "util/result.h"

namespace velquin::commands {

// The snapshot, read on the blocking pool. Error: "Falha ao verificar
// permissões: {}".
Result<std::vector<PermissionStatus>> check_setup_permissions();

// Asks for the permission `id` (exact, case-sensitive); an id the application
// does not ask for answers not required without asking. Once answered, the
// main thread starts the listener when it can run and refreshes the status.
// Error: "Falha ao pedir permissão: {}" when the request never ran.
Result<PermissionStatus> request_permission(AppHandle& app, const std::string& id);

// The request itself, where `request_permission` runs it.
PermissionStatus request_permission_on_main(const std::string& id);

// "Permissão desconhecida." or "Não foi possível abrir os Ajustes do
// Sistema: {}" when the pane was not asked to open.
Result<void> open_permission_settings(const std::string& id);

}  // namespace velquin::commands
