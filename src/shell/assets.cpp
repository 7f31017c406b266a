/*
 * Finds an embedded asset by key, unpacks its Brotli stream and picks the content type for a path,
 * in three independent steps that share no mutable state.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace velquin::shell {

// The pointer leads into the array behind the span, so it outlives this AssetTable for as long as
// that array does.
const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const EmbeddedAsset& asset) { return asset.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written: a stream longer than
  // recorded fails by status, a shorter one only by this count.
  size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(
      asset.compressed_size, asset.compressed, &decoded,
      reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return make_error("asset " + std::string(asset.key) + " is corrupt");
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Type, 5> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".png", "image/png"},
  }};
  // Only the last segment counts: "/v1.2/icon" has no extension.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot);
    for (const auto& t : kTypes) {
      // The four-iterator form also compares lengths, so ".htm" does not match ".html". Only the
      // path's side is folded, so kTypes must stay lower-case.
      if (std::equal(extension.begin(), extension.end(), t.extension.begin(), t.extension.end(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
        return std::string(t.type);
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace velquin::shell
