#pragma once
// release.json, the release server's description of its latest release:
// {"tag": "v0.4.0", "releaseUrl": "...", "assets": [{"name": ...,
// "browser_download_url": ...}]}. Keys it does not name are ignored. It comes
// from the network, so it is read strictly: one JSON object, every named key
// of its type, no key twice, nothing but white space after it.
//
// Threading: pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velquin::updater {

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;

  bool operator==(const ReleaseAsset&) const = default;
};

struct ReleaseManifest {
  std::string tag;
  std::string release_url;  // `releaseUrl`; empty when absent
  std::vector<ReleaseAsset> assets;

  bool operator==(const ReleaseManifest&) const = default;
};

// The error is the reader's text ("missing field `tag`", "invalid type: ...").
Result<ReleaseManifest> decode_release_manifest(std::string_view text);

}  // namespace velquin::updater
