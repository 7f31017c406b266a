/*
 * Assembles the fixed data the shell starts from: the version, the overlay window, the icon, the
 * page assets and the labels allowed to use the page interface. Only the overlay is listed as a
 * window here.
 */
#include "app_description.h"

namespace velquin {

shell::WindowSpec overlay_window_spec() {
  shell::WindowSpec window_spec;
  window_spec.label = kOverlayLabel;
  window_spec.page = "overlay.html";
  window_spec.title = "Velquin Overlay";
  window_spec.width = 520;
  window_spec.height = 168;
  window_spec.visible = false;
  window_spec.resizable = false;
  window_spec.focusable = false;  // the capsule never takes the keyboard from the app in front
  window_spec.decorations = false;
  window_spec.transparent = true;
  window_spec.shadow = false;
  window_spec.always_on_top = true;
  window_spec.visible_on_all_workspaces = true;
  window_spec.skip_taskbar = true;
  return window_spec;
}

shell::AppDescription app_description() {
  shell::AppDescription description;
  description.identity.version = VELQUIN_VERSION;
  description.windows.push_back(overlay_window_spec());
  // The icon is optional: if it is not found or does not decompress, default_window_icon stays
  // empty and the description is still returned.
  if (const shell::EmbeddedAsset* icon = shell::embedded_icons().find("128x128.png")) {
    if (auto bytes = shell::decompress(*icon)) {
      description.default_window_icon.assign(bytes->begin(), bytes->end());
    }
  }
  description.assets = shell::embedded_page_assets();
  // Matched by label, so windows created later can be named already.
  description.page_interface_windows = {kOverlayLabel, kOnboardingLabel, kSettingsLabel};
  return description;
}

}  // namespace velquin
