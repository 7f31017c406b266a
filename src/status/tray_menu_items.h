#pragma once
// The menu-bar menu's two items whose texts change: the status line and the
// update entry. The cell is empty until the menu is built, and never
// cleared; writers lock it and do nothing while it is empty or poisoned.
//
// Threading: any thread; item changes reach GTK through the tray layer.

#include <memory>
#include <optional>
#include <string>

#include "platform/tray.h"
#include "util/locked.h"

namespace velquin {

struct TrayMenuItem {
  std::shared_ptr<platform::TrayIcon> icon;
  std::string id;

  void set_text(std::string text) const { icon->set_item_text(id, std::move(text)); }
  void set_enabled(bool enabled) const { icon->set_item_enabled(id, enabled); }
};

struct TrayMenuItems {
  TrayMenuItem update;
  TrayMenuItem status;
};

Locked<std::optional<TrayMenuItems>>& tray_menu_items();

}  // namespace velquin
