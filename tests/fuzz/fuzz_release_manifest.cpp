// release.json as the release check reads it from the network: whatever the
// bytes, a manifest read is one that writes back to itself, the status made
// from it is consistent with its versions and its asset, and the release page
// that would be opened is always an https address of its own.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "updater/release_link.h"
#include "updater/release_manifest.h"
#include "updater/update_status.h"
#include "updater/version.h"

using velquin::fuzz::expect;
namespace updater = velquin::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = updater::decode_release_manifest(velquin::fuzz::text_of(data, size));
  if (!manifest) {
    expect(!manifest.error().empty(), "a refusal says why");
    return 0;
  }

  velquin::json::Json written = {{"tag", manifest->tag}, {"releaseUrl", manifest->release_url}};
  written["assets"] = velquin::json::Json::array();
  for (const auto& asset : manifest->assets) {
    written["assets"].push_back(
        {{"name", asset.name}, {"browser_download_url", asset.browser_download_url}});
  }
  const auto again = updater::decode_release_manifest(
      written.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  expect(again.ok(), "a manifest read writes back to one that reads");

  const updater::ReleaseServer server{"https://releases.example.org", ""};
  const auto status = updater::make_update_status(*manifest, server, {});
  expect(
      status.update_available == updater::is_newer(status.latest_version, updater::kCurrentVersion),
      "an update is available only for a newer version");
  expect(!status.latest_version.starts_with('v'), "the latest version has no leading v");
  expect(status.download_url.has_value() == status.asset_name.has_value(),
         "an asset comes with its name and address");
  if (status.asset_name) {
    const auto names = updater::preferred_asset_names();
    expect(*status.asset_name == names[0] || *status.asset_name == names[1],
           "only this machine's archives are chosen");
  }
  (void)updater::update_status_json(status).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);

  const auto page = updater::release_page_to_open(status, server);
  expect(page.ok(), "a release page is always found with an https server");
  expect(updater::is_https_address(*page), "the page opened is an https address");
  expect(!page->starts_with('-'), "the page opened is never taken for an option");
  return 0;
}
