#pragma once
// Files built into the executable, Brotli-compressed at build time (the
// embed_assets tool writes the tables), decompressed when served.
//
// Threading: tables are immutable; every function may be called from any
// thread.

#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquin::shell {

struct EmbeddedAsset {
  std::string_view key;                // "/overlay.html", "/assets/icon.png"
  const std::uint8_t* compressed;      // Brotli stream
  std::size_t compressed_size;
  std::size_t size;                    // decompressed size
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // Exact key match; nothing for a key that is not in the table.
  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The decompressed bytes; an error when the stream is corrupt or its length
// differs from the recorded size.
Result<std::string> decompress(const EmbeddedAsset& asset);

// Content type by extension: text types carry "; charset=utf-8".
// Unknown extensions are served as "application/octet-stream".
std::string content_type_for(std::string_view path);

// The tables generated from pages/ and icons/ at build time. Page keys are
// absolute paths ("/overlay.html"); icon keys are file names ("128x128.png").
AssetTable embedded_page_assets();
AssetTable embedded_icons();

}  // namespace velquin::shell
