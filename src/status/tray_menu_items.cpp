/*
 * Hands out one process-wide cell for the menu's changing items, created on first use.
 */
#include "status/tray_menu_items.h"

namespace velquin {

Locked<std::optional<TrayMenuItems>>& tray_menu_items() {
  static Locked<std::optional<TrayMenuItems>> items;
  return items;
}

}  // namespace velquin
