/*
 * Decodes release.json into a ReleaseManifest. Parsing comes first, then each member is read
 * through a RecordReader, and the first failure ends the decoding with its text. No partly filled
 * manifest is ever returned.
 */
#include "updater/release_manifest.h"

#include "util/json_strict.h"

namespace velquin::updater {

namespace {

Result<ReleaseAsset> read_asset(const json::Json& value) {
  auto record = json::RecordReader::open(value, "ReleaseAsset");
  if (!record) return make_error(record.error());
  auto name = record->required_string("name");
  if (!name) return make_error(name.error());
  auto url = record->required_string("browser_download_url");
  if (!url) return make_error(url.error());
  return ReleaseAsset{std::move(*name), std::move(*url)};
}

Result<std::vector<ReleaseAsset>> read_assets(const json::RecordReader& record) {
  const json::Json* member = record.find("assets");
  // A missing list is a valid manifest with no assets, whereas a member of another type is an
  // error.
  if (!member) return std::vector<ReleaseAsset>{};
  if (!member->is_array()) return json::invalid_type(*member, "a sequence");
  std::vector<ReleaseAsset> assets;
  for (const json::Json& item : *member) {
    auto asset = read_asset(item);
    // One bad asset refuses the whole manifest; skipping it would make a malformed release look
    // like one that merely lacks that file.
    if (!asset) return make_error(asset.error());
    assets.push_back(std::move(*asset));
  }
  return assets;
}

}  // namespace

Result<ReleaseManifest> decode_release_manifest(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return make_error(value.error());
  auto record = json::RecordReader::open(*value, "ReleaseManifest");
  if (!record) return make_error(record.error());
  auto tag = record->required_string("tag");
  if (!tag) return make_error(tag.error());
  // Only the tag is needed at this level; an absent link becomes empty, and release_page_to_open
  // then falls back to the server's page.
  auto release_url = record->string_or("releaseUrl", "");
  if (!release_url) return make_error(release_url.error());
  auto assets = read_assets(*record);
  if (!assets) return make_error(assets.error());
  return ReleaseManifest{std::move(*tag), std::move(*release_url), std::move(*assets)};
}

}  // namespace velquin::updater
