#pragma once
// The dictation status: one code from 1 to 9 saying whether a dictation can
// start and, if not, why; shown as the menu's status line and the menu-bar
// icon's tooltip, and kept in AppState::status_code.
//
// `refresh_status` is called at fixed moments (setup, the delayed start,
// listener reports, dictation start, every capsule hide, setup-status
// requests, the end of setup, permission answers, the capture test), never by
// a timer.
//
// Threading: `refresh_status` and `set_tray_status` run on the main thread;
// `find_tray_icon` and `set_tray_tooltip` may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "appstate/app_handle.h"
#include "platform/tray.h"
#include "status/readiness.h"

namespace velquin {

enum class DictationStatus : std::uint8_t {
  setup_incomplete = 1,
  microphone_off = 2,
  model_missing = 3,
  model_invalid = 4,
  registering_key = 5,
  key_unavailable = 6,
  key_skipped = 7,
  recording = 8,
  ready = 9,
};

// First match wins: recording (with a valid model and the microphone), setup,
// microphone, model, then the key.
DictationStatus dictation_status(const Readiness& readiness);

// The status item's title and the icon's tooltip for a code.
const char* status_title(DictationStatus status);
const char* status_tooltip(DictationStatus status);

inline constexpr const char* kUnreadableSettingsTitle = "Velquin: Configuração ilegível";
inline constexpr const char* kUnreadableSettingsTooltip =
    "Não foi possível ler a configuração do Velquin.";

// Notices are Portuguese when the language setting, lower-cased, begins with
// "pt", English otherwise.
bool uses_portuguese(const std::string& language);

// The one-time notice when the dictation key is lost.
std::string key_notice(const std::string& language);

void refresh_status(AppHandle& app);

// The status item's text and the icon's tooltip; clears the text beside the
// icon. A missing item or icon skips its part.
void set_tray_status(AppHandle& app, const std::string& title, const std::string& tooltip);

// The menu-bar icon "main", or null before it is built.
std::shared_ptr<platform::TrayIcon> find_tray_icon(AppHandle& app);
// The menu-bar icon's tooltip; nothing before the icon is built.
void set_tray_tooltip(AppHandle& app, const std::string& text);

}  // namespace velquin
