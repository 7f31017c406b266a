/*
 * Keeps one permissions layer for the process behind a lock, chosen from the environment when it
 * is first asked for and kept until another is installed.
 */
#include "platform/permissions.h"

#include <cstdlib>

#include "util/locked.h"
#include "util/logging.h"

namespace velquin::platform {

namespace {

Locked<std::shared_ptr<Permissions>>& installed_permissions() {
  static Locked<std::shared_ptr<Permissions>> layer;
  return layer;
}

std::shared_ptr<Permissions> chosen_from_environment() {
  // A variable set to empty text still selects the simulation, which then grants everything.
  if (const char* states = std::getenv("VELQUIN_SIM_PERMISSIONS")) {
    auto sim = std::make_shared<SimPermissions>(states);
    if (sim->unreadable_entries() > 0) {
      logging::lib()
          ->warn("VELQUIN_SIM_PERMISSIONS: {} entries not understood in \"{}\"",
                 sim->unreadable_entries(), states);
    }
    return sim;
  }
  return make_x11_permissions();
}

}  // namespace

std::shared_ptr<Permissions> permissions() {
  auto guard = installed_permissions().lock();
  // The cell holds only a pointer, replaced whole; a poisoned one is usable.
  if (!*guard) *guard = chosen_from_environment();
  // The caller gets its own share, so its layer outlives a later install_permissions().
  return *guard;
}

std::shared_ptr<Permissions> install_permissions(std::shared_ptr<Permissions> layer) {
  auto guard = installed_permissions().lock();
  std::shared_ptr<Permissions> previous = std::move(*guard);
  *guard = std::move(layer);
  return previous;
}

}  // namespace velquin::platform
