/*
 * Describes the application to the shell before any page loads. The overlay is the single window
 * in the list; the settings and setup windows are described in app_windows.cpp and created on
 * demand, yet their labels are already entered here for the page interface.
 */
#include "appstate/app_description.h"

namespace velquin {

shell::WindowDescription overlay_window_description() {
  shell::WindowDescription window_description;
  window_description.label = kOverlayLabel;
  window_description.page = "overlay.html";
  window_description.title = "Velquin Overlay";
  window_description.width = 520;
  window_description.height = 168;
  // Starts hidden, so the capsule is not on screen until something shows it.
  window_description.visible = false;
  window_description.resizable = false;
  window_description.focusable = false;  // the capsule never takes the keyboard from the app in front
  window_description.decorations = false;
  window_description.transparent = true;
  window_description.shadow = false;
  window_description.always_on_top = true;
  window_description.visible_on_all_workspaces = true;
  window_description.skip_taskbar = true;
  return window_description;
}

shell::AppDescription app_description() {
  shell::AppDescription description;
  description.identity.version = VELQUIN_VERSION;
  description.windows.push_back(overlay_window_description());
  if (const shell::EmbeddedAsset* icon = shell::embedded_icons().find("128x128.png")) {
    // Both lookups may fail without failing start-up: the icon bytes then stay empty.
    if (auto bytes = shell::decompress(*icon)) {
      description.default_window_icon.assign(bytes->begin(), bytes->end());
    }
  }
  description.assets = shell::embedded_page_assets();
  // A window created under a label outside this list is not granted the page interface, so a new
  // window with such a page needs its label added.
  description.page_interface_windows = {kOverlayLabel, kOnboardingLabel, kSettingsLabel};
  return description;
}

}  // namespace velquin
