#pragma once
// The description the shell tests build: the app's own overlay window and
// embedded pages, without the rest the application adds at start-up.

#include "appstate/app_description.h"
#include "shell/shell.h"

namespace velquin::shell::testing {

inline AppDescription app_description() {
  AppDescription d;
  d.windows.push_back(overlay_window_description());
  d.assets = embedded_page_assets();
  d.page_interface_windows = {kOverlayLabel, kOnboardingLabel, kSettingsLabel};
  return d;
}

}  // namespace velquin::shell::testing
