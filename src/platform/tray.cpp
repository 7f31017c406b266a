#include <map>

#include "platform/tray.h"
#include "util/locked.h"

namespace velquin::platform {

namespace {

Locked<std::map<std::string, std::shared_ptr<TrayIcon>>>& registry() {
  static Locked<std::map<std::string, std::shared_ptr<TrayIcon>>> icons;
  return icons;
}

}  // namespace

// The map is only inserted into or erased from whole, so a poisoned lock
// still guards a consistent map.
void register_tray_icon(std::shared_ptr<TrayIcon> icon) {
  if (!icon) return;
  auto icons = registry().lock();
  (*icons)[icon->id()] = std::move(icon);
}

std::shared_ptr<TrayIcon> registered_tray_icon(const std::string& id) {
  auto icons = registry().lock();
  auto found = icons->find(id);
  return found == icons->end() ? nullptr : found->second;
}

void unregister_tray_icon(const std::string& id) {
  auto icons = registry().lock();
  icons->erase(id);
}

}  // namespace velquin::platform
