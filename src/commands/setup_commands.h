#pragma once
// The commands of the setup flow: the status poll, the language step, the
// end of a first run and the end of a repair run, and the common way out of
// the setup window.
//
// Threading: main thread (the dispatcher). The changing commands hold the
// settings lock from their first change to the end of the save; the derived
// copies are written under it (settings, then the engine cells and the key).
// `leave_setup` runs after the lock is released.

#include <optional>
#include <string>
#include <vector>

#include "appstate/app_handle.h"
#include "appstate/window_port.h"
#include "setup/setup_finish.h"
#include "setup/setup_status.h"
#include "util/result.h"

namespace velquin::commands {

// Starts the dictation-key listener when it can run, refreshes the menu-bar
// status, then builds the record.
Result<SetupStatus> get_setup_status(AppHandle& app);

// Stores the language step's choices and answers with the record built
// after the save. Errors: "Erro ao acessar configuração: {}" and, for a
// record too large to read back, "Erro ao salvar: {}" (nothing changed);
// "Erro ao salvar: {}" when the write fails (the running application keeps
// the new values); or the record's own error.
Result<SetupStatus> save_setup_progress(AppHandle& app, const std::string& language,
                                        const std::optional<std::string>& secondary_language,
                                        const std::string& shortcut, const std::string& mode);

// Stores the first run's choices, marks setup complete and leaves the setup
// window. A save that fails leaves the running application and config.json
// as they were and the window where it is: the page can try again.
Result<void> complete_onboarding(AppHandle& app, const SetupFinish& finish);
Result<void> complete_onboarding(AppHandle& app, WindowPort& windows, const SetupFinish& finish);

// Adds the ids the user skipped in a repair run (each once) and leaves the
// setup window; a failed save changes nothing, as above.
Result<void> finish_permission_repair(AppHandle& app, const std::vector<std::string>& skipped);
Result<void> finish_permission_repair(AppHandle& app, WindowPort& windows,
                                      const std::vector<std::string>& skipped);

// Hides the setup window (it keeps its page), starts the listener when it
// can run, refreshes the status and loads the model in the background.
void leave_setup(AppHandle& app, WindowPort& windows);

}  // namespace velquin::commands
