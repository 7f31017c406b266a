/*
 * Builds the result of a release check from a manifest and turns that result into JSON.
 * make_update_status reduces the tag to a bare version, has is_newer compare it with this build,
 * then looks for an archive by trying the preferred names in order. Nothing here keeps state
 * between calls.
 */
#include "updater/update_status.h"

#include <sys/utsname.h>

#include <algorithm>

#include "updater/version.h"
#include "util/text.h"

namespace velquin::updater {

namespace {

std::string machine_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  // Other machines are named at run time by what uname reports.
  utsname system{};
  return ::uname(&system) == 0 ? system.machine : "unknown";
#endif
}

std::string seconds_since_1970(std::chrono::system_clock::time_point moment) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is written as "0".
  return std::to_string(std::max<decltype(seconds)>(seconds, 0));
}

json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

}  // namespace

json::Json update_status_json(const UpdateStatus& status) {
  json::Json out = json::Json::object();
  out["current_version"] = status.current_version;
  out["latest_version"] = status.latest_version;
  out["update_available"] = status.update_available;
  out["release_url"] = status.release_url;
  out["download_url"] = text_or_null(status.download_url);
  out["asset_name"] = text_or_null(status.asset_name);
  out["checked_at"] = status.checked_at;
  out["message"] = status.message;
  return out;
}

std::string latest_version_of(std::string_view tag) {
  // Trimming comes first, or the space in " v0.4.0" would hide the "v" from the loop.
  tag = text::trim(tag);
  while (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

std::vector<std::string> preferred_asset_names() {
  return {"Velquin-linux-" + machine_architecture() + ".tar.gz", "Velquin-linux.tar.gz"};
}

// Names form the outer loop, so the archive for this architecture wins even when the general one
// is listed earlier. The result points into `assets` and is valid only while that vector lives
// unchanged.
const ReleaseAsset* choose_asset(const std::vector<ReleaseAsset>& assets) {
  for (const std::string& name : preferred_asset_names()) {
    auto found = std::find_if(assets.begin(), assets.end(),
                              [&](const ReleaseAsset& asset) { return asset.name == name; });
    if (found != assets.end()) return &*found;
  }
  return nullptr;
}

UpdateStatus make_update_status(const ReleaseManifest& manifest, const ReleaseServer& server,
                                std::chrono::system_clock::time_point checked_at) {
  UpdateStatus status;
  status.current_version = std::string(kCurrentVersion);
  status.latest_version = latest_version_of(manifest.tag);
  // A tag that does not parse, such as "nightly", counts as not newer.
  status.update_available = is_newer(status.latest_version, status.current_version);
  // Trimming only decides whether the URL is blank; one that isn't is copied as it stands.
  status.release_url = text::trim(manifest.release_url).empty()
                           ? server.release_page(status.latest_version)
                           : manifest.release_url;
  // Without a match both fields stay empty and become null in the JSON, even when update_available
  // is true.
  if (const ReleaseAsset* asset = choose_asset(manifest.assets)) {
    status.download_url = asset->browser_download_url;
    status.asset_name = asset->name;
  }
  status.checked_at = seconds_since_1970(checked_at);
  status.message = status.update_available
                       ? "Nova versão " + status.latest_version + " disponível (você está em " +
                             status.current_version + ")."
                       : "Você já está na versão mais recente (" + status.current_version + ").";
  return status;
}

}  // namespace velquin::updater
