#pragma once
// The commands that act on the application itself: hide the calling window,
// show the application in the file manager, tell the version and the
// inference back end, quit and relaunch.
//
// Threading: main thread (the dispatcher).

#include <filesystem>
#include <string>

#include "appstate/app_handle.h"
#include "platform/opener.h"
#include "util/result.h"

namespace velquin::commands {

// Hides the window whose page made the call. Error: "current webview is not
// a WebviewWindow" when no window has that label.
Result<void> hide_window(AppHandle& app, const std::string& window_label);

// Asks `opener` to show the bundle around `executable`. Errors: "Abra o
// Velquin como aplicativo .app para encontrá-lo no Finder." outside a bundle
// (nothing is started), "Não foi possível mostrar o Velquin no Finder: {}"
// when the file manager cannot be started.
Result<void> reveal_app_bundle(const std::filesystem::path& executable, platform::Opener& opener);
// The same for the running executable; the system's text when its path
// cannot be read.
Result<void> reveal_app_in_finder();

// "0.3.2".
std::string app_version();

// "Metal" when the last Whisper load went to a GPU, else "CPU".
std::string inference_backend();

// Ends the process at once with status 0, as the menu's quit does.
void quit_app(AppHandle& app);

// Hands the restart to the shell: the main loop ends and the application
// starts again in this process's place.
Result<void> relaunch_app(AppHandle& app);

}  // namespace velquin::commands
