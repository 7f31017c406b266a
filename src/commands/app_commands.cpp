/*
 * Turns the application commands into calls on the window, the application handle or the
 * platform's opener, and passes failures on as Result errors. Revealing the application takes two
 * steps: the path of the running executable is read, then the bundle around it is looked up and
 * given to the opener.
 */
#include "commands/app_commands.h"

#include <system_error>

#include "appstate/app_bundle.h"
#include "engine/whisper_runs.h"
#include "util/system_message.h"

namespace velquin::commands {

Result<void> hide_window(AppHandle& app, const std::string& window_label) {
  std::optional<shell::Window> window = app.window(window_label);
  if (!window) return make_error("current webview is not a WebviewWindow");
  // Linux has no activation policy to set; a failed hide leaves nothing to do.
  (void)window->hide();
  return ok_result();
}

Result<void> reveal_app_bundle(const std::filesystem::path& executable, platform::Opener& opener) {
  std::optional<std::filesystem::path> bundle = app_bundle_of(executable);
  if (!bundle) return make_error("Abra o Velquin como aplicativo .app para encontrá-lo no Finder.");
  if (auto revealed = opener.reveal(*bundle); !revealed) {
    return make_error("Não foi possível mostrar o Velquin no Finder: " + revealed.error());
  }
  return ok_result();
}

Result<void> reveal_app_in_finder() {
  std::error_code error;
  // On Linux this link names the running binary. The error_code overload reports a failed read
  // through `error` instead of throwing.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_error(system_message(error.value()));
  return reveal_app_bundle(executable, *platform::opener());
}

std::string app_version() { return VELQUIN_VERSION; }

// The flag is read at the moment of the call, so the answer can change after another model load.
std::string inference_backend() { return WHISPER_ON_METAL.load() ? "Metal" : "CPU"; }

void quit_app(AppHandle& app) { app.quit(0); }

Result<void> relaunch_app(AppHandle& app) { return app.restart(); }

}  // namespace velquin::commands
