#pragma once
// The result of a release check, as the pages, the menu and the
// installation see it, and how it is made from release.json.
//
// Linux images are named after the machine they run on: the first asset
// named "Velquin-linux-{architecture}.tar.gz" (x86_64, aarch64, ...), else
// the first named "Velquin-linux.tar.gz" (one archive for every machine the
// release supports), else none. Names are compared byte for byte.
//
// Threading: values and pure functions; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/release_manifest.h"
#include "updater/release_server.h"
#include "util/json_strict.h"

namespace velquin::updater {

struct UpdateStatus {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string release_url;
  std::optional<std::string> download_url;
  std::optional<std::string> asset_name;
  std::string checked_at;  // whole seconds since 1970 UTC, decimal
  std::string message;

  bool operator==(const UpdateStatus&) const = default;
};

// The keys in the order above; absent asset fields are null.
json::Json update_status_json(const UpdateStatus& status);

// The tag without surrounding white space and without its leading "v"s.
std::string latest_version_of(std::string_view tag);

// The asset names this machine takes, most wanted first.
std::vector<std::string> preferred_asset_names();
const ReleaseAsset* choose_asset(const std::vector<ReleaseAsset>& assets);

UpdateStatus make_update_status(const ReleaseManifest& manifest, const ReleaseServer& server,
                                std::chrono::system_clock::time_point checked_at);

}  // namespace velquin::updater
