#include "models/download_registry.h"

#include <set>
#include <utility>

#include "util/locked.h"

namespace velquin {

namespace {

Locked<std::set<std::string>>& registry() {
  static Locked<std::set<std::string>> names;
  return names;
}

}  // namespace

DownloadClaim::DownloadClaim(DownloadClaim&& other) noexcept
    : filename_(std::exchange(other.filename_, std::nullopt)) {}

DownloadClaim::~DownloadClaim() {
  if (!filename_) return;
  // Even a poisoned set lets its name go: the name is this claim's own.
  auto names = registry().lock();
  names->erase(*filename_);
}

Result<std::optional<DownloadClaim>> claim_download(const std::string& filename) {
  auto names = registry().lock();
  if (!names) return make_error(kDownloadRegistryBroken);
  if (!names->insert(filename).second) return std::optional<DownloadClaim>();
  return std::optional<DownloadClaim>(DownloadClaim(filename));
}

}  // namespace velquin
