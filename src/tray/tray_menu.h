#pragma once
// The menu-bar icon "main" with its eight-entry menu, and the answers to the
// user's gestures on them: the menu's actions and the icon's left click.
//
// Threading: build_tray_icon and the handlers run on the main thread (the
// tray layer calls its handlers there).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appstate/app_handle.h"
#include "platform/tray.h"
#include "util/result.h"

namespace velquin {

inline constexpr const char* kTrayIconId = "main";

// status, separator, record, settings, separator, update, separator, quit.
std::vector<platform::TrayMenuEntry> tray_menu_entries();

// The embedded 22 x 22 picture.
std::vector<std::uint8_t> tray_icon_png();

using TrayIconFactory =
    std::function<Result<std::shared_ptr<platform::TrayIcon>>(platform::TrayIconDescription)>;

// Builds the icon with its menu and handlers, registers it as "main" and
// keeps its status and update items for the text writers. On failure logs
// "Falha ao criar o ícone da bandeja: {}" and returns null: the application
// runs on without an icon. An icon that no system tray takes is kept (a
// tray may still come) and a warning says how to reach the main window.
std::shared_ptr<platform::TrayIcon> build_tray_icon(
    AppHandle& app, const TrayIconFactory& factory = platform::create_gtk_tray_icon);

// A menu selection by item id: settings, record, update, quit; others are
// ignored.
void on_tray_menu_event(AppHandle& app, const std::string& id);
// A left click on the icon (the tray layer reports only the button's
// release): the settings or setup window comes up, or a focused settings
// window goes away.
void on_tray_icon_event(AppHandle& app);

}  // namespace velquin
