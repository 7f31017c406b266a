/*
 * Moves the user through setup by editing the settings record and then leaving the window. The
 * progress save and the end of a first run share the same language and key steps, but differ on a
 * failed write: progress keeps the new values in memory, while both finishing commands put the old
 * record back. Only after a successful save do the finishing commands call leave_setup, which
 * hides the window, starts the listener, refreshes the status and preloads the model.
 */
#include "commands/setup_commands.h"

#include <algorithm>

#include "appstate/app_description.h"
#include "commands/settings_commands.h"
#include "engine/model_preload.h"
#include "hotkey/listener_lifecycle.h"
#include "settings/config.h"
#include "status/status.h"
#include "util/text.h"

namespace velquin::commands {

namespace {

// The language step, shared by the progress save and the end of a first run.
void apply_language(AppConfig& stored, const std::string& language, const std::string& secondary) {
  // Both facts are read before the record is edited, because the last branch below compares the
  // old state with the new one.
  const std::string language_before = stored.language;
  const bool had_secondary = !stored.secondary_language.empty();
  // A blank language keeps the stored one, so the secondary language is then normalized against
  // the language already in use.
  if (!text::trim(language).empty()) stored.language = language;
  stored.secondary_language = normalize_secondary_language(stored.language, secondary);
  // "multi" allows no secondary language and always turns detection on.
  if (stored.language == "multi") {
    stored.secondary_language.clear();
    stored.auto_detect_language = true;
  } else if (!stored.secondary_language.empty()) {
    stored.auto_detect_language = true;
  } else if (stored.language != language_before && !had_secondary) {
    // Going from "pt" to "en" with no secondary before or after turns detection off. Saving "pt"
    // again, or removing a secondary that was set, leaves the flag as it was.
    stored.auto_detect_language = false;
  }
  // Comes last, when the language fields have their final values.
  sanitize_preferred_model(stored);
}

void apply_key(AppConfig& stored, const std::string& shortcut, const std::string& mode) {
  stored.shortcut = normalize_shortcut(shortcut);
  stored.mode = normalize_mode(mode);
}

}  // namespace

// The poll also acts: each call tries to start the listener, so a permission granted since the
// last poll can take effect here.
Result<SetupStatus> get_setup_status(AppHandle& app) {
  ensure_hotkey_listener(app);
  refresh_status(app);
  return build_setup_status(*app.state());
}

Result<SetupStatus> save_setup_progress(AppHandle& app, const std::string& language,
                                        const std::optional<std::string>& secondary_language,
                                        const std::string& shortcut, const std::string& mode) {
  AppState& state = *app.state();
  auto saved = change_settings(
      state,
      [&](AppConfig& stored) {
        // An absent secondary language is handled exactly like an empty one.
        apply_language(stored, language, secondary_language.value_or(""));
        apply_key(stored, shortcut, mode);
      },
      FailedWrite::keeps_change);
  if (!saved) return make_error(saved.error());
  return build_setup_status(state);
}

Result<void> complete_onboarding(AppHandle& app, WindowPort& windows, const SetupFinish& finish) {
  // A failed save leaves setup where it was, the record included, so the
  // page's retry starts from the same state.
  auto saved = change_settings(
      *app.state(),
      [&finish](AppConfig& stored) {
        apply_language(stored, finish.language, finish.secondary_language.value_or(""));
        apply_key(stored, finish.shortcut, finish.mode);
        // A first run replaces the whole list of skipped permissions; a repair run only adds to
        // it.
        stored.skipped_permissions = finish.skipped_permissions;
        stored.skipped_model = finish.skipped_model;
        stored.improve_phrasing = finish.improve_phrasing;
        stored.onboarding_complete = true;
      },
      FailedWrite::puts_back);
  if (!saved) return saved;
  // change_settings has released the settings lock by now; calling this from inside the change
  // would run the listener start and the status refresh with the lock held.
  leave_setup(app, windows);
  return ok_result();
}

Result<void> complete_onboarding(AppHandle& app, const SetupFinish& finish) {
  return complete_onboarding(app, *shell_window_port(app), finish);
}

Result<void> finish_permission_repair(AppHandle& app, WindowPort& windows,
                                      const std::vector<std::string>& skipped) {
  auto saved = change_settings(
      *app.state(),
      [&skipped](AppConfig& stored) {
        std::vector<std::string>& kept = stored.skipped_permissions;
        for (const std::string& id : skipped) {
          // The search covers ids added in this same loop: with "microphone" kept, skipping
          // "microphone", "accessibility", "accessibility" leaves "microphone", "accessibility".
          if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
        }
      },
      FailedWrite::puts_back);
  if (!saved) return saved;
  leave_setup(app, windows);
  return ok_result();
}

Result<void> finish_permission_repair(AppHandle& app, const std::vector<std::string>& skipped) {
  return finish_permission_repair(app, *shell_window_port(app), skipped);
}

void leave_setup(AppHandle& app, WindowPort& windows) {
  // Linux has no activation policy to set; a failed hide leaves nothing to do.
  if (windows.exists(kOnboardingLabel)) (void)windows.hide(kOnboardingLabel);
  // Runs whether or not the window existed or could be hidden, since the setup choices are already
  // saved.
  ensure_hotkey_listener(app);
  refresh_status(app);
  spawn_model_preload(app.state()->engine);
}

}  // namespace velquin::commands
