#pragma once
// The fixed, built-in data the shell builds the application from: identity,
// the overlay window that exists from start-up, the default window icon, the
// windows whose pages may use the page interface, and the page assets.

#include "shell/shell.h"

namespace velquin {

inline constexpr const char* kOverlayLabel = "overlay";
inline constexpr const char* kSettingsLabel = "settings";
inline constexpr const char* kOnboardingLabel = "onboarding";

shell::WindowDescription overlay_window_description();

shell::AppDescription app_description();

}  // namespace velquin
