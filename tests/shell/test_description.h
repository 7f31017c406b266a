#pragma once
// The description the shell tests build: the app's overlay window with the
// embedded pages, as the application describes it at start-up.

#include "shell/shell.h"

namespace velquin::shell::testing {

inline WindowDescription overlay_window() {
  WindowDescription overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.title = "Velquin Overlay";
  overlay.width = 520;
  overlay.height = 168;
  overlay.resizable = false;
  overlay.focusable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.shadow = false;
  overlay.always_on_top = true;
  overlay.visible_on_all_workspaces = true;
  overlay.skip_taskbar = true;
  overlay.visible = false;
  return overlay;
}

inline AppDescription app_description() {
  AppDescription d;
  d.windows.push_back(overlay_window());
  d.assets = embedded_page_assets();
  d.page_interface_windows = {"overlay", "onboarding", "settings"};
  return d;
}

}  // namespace velquin::shell::testing
