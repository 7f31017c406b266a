#include "platform/opener.h"

#include "util/locked.h"

namespace velquin::platform {

namespace {

Locked<std::shared_ptr<Opener>>& installed_opener() {
  static Locked<std::shared_ptr<Opener>> layer;
  return layer;
}

}  // namespace

std::shared_ptr<Opener> opener() {
  auto guard = installed_opener().lock();
  // The cell holds only a pointer, replaced whole; a poisoned one is usable.
  if (!*guard) *guard = make_xdg_opener();
  return *guard;
}

std::shared_ptr<Opener> install_opener(std::shared_ptr<Opener> layer) {
  auto guard = installed_opener().lock();
  std::shared_ptr<Opener> previous = std::move(*guard);
  *guard = std::move(layer);
  return previous;
}

}  // namespace velquin::platform
