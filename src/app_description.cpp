#include "app_description.h"

namespace velquin {

shell::WindowSpec overlay_window_spec() {
  shell::WindowSpec spec;
  spec.label = kOverlayLabel;
  spec.page = "overlay.html";
  spec.title = "Velquin Overlay";
  spec.width = 520;
  spec.height = 168;
  spec.visible = false;
  spec.resizable = false;
  spec.focusable = false;  // the capsule never takes the keyboard from the app in front
  spec.decorations = false;
  spec.transparent = true;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.visible_on_all_workspaces = true;
  spec.skip_taskbar = true;
  return spec;
}

shell::AppDescription app_description() {
  shell::AppDescription description;
  description.identity.version = VELQUIN_VERSION;
  description.windows.push_back(overlay_window_spec());
  if (const shell::EmbeddedAsset* icon = shell::embedded_icons().find("128x128.png")) {
    if (auto bytes = shell::decompress(*icon)) {
      description.default_window_icon.assign(bytes->begin(), bytes->end());
    }
  }
  description.assets = shell::embedded_page_assets();
  description.page_interface_windows = {kOverlayLabel, kOnboardingLabel, kSettingsLabel};
  return description;
}

}  // namespace velquin
