/*
 * Compares the page files embedded in the program with their originals in the source tree. An
 * entry is looked up by its exact key and decompressed; the result must equal the source byte for
 * byte, and a damaged copy of an entry must give an error instead. Content types are derived from
 * a path's extension, and the window icon comes from a separate table keyed by bare file name.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace velquin::shell {
namespace {

// Binary mode keeps the bytes untranslated. A file that cannot be opened gives an empty string,
// which the caller rejects before it compares.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(VELQUIN_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, EmbeddedFilesDecompressToTheirSources) {
  const AssetTable table = embedded_page_assets();
  for (const char* key : {"/overlay.html", "/page.js", "/base.css", "/assets/icon.png", "/assets/icon.svg"}) {
    SCOPED_TRACE(key);
    const EmbeddedAsset* asset = table.find(key);
    ASSERT_NE(asset, nullptr);
    // Data that is already compressed, such as the PNG, can grow a little when compressed again,
    // so up to 15 extra bytes are accepted.
    EXPECT_LT(asset->compressed_size, asset->size + 16);
    auto bytes = decompress(*asset);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    const std::string source = read_source_file(std::string("pages") + key);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(*bytes, source);
  }
}

TEST(PageAssets, LookupIsByExactKey) {
  const AssetTable table = embedded_page_assets();
  // Near misses of real keys: the table does not normalise case, slashes, queries or dot segments,
  // and has no default page.
  for (const char* key : {"/index.html", "/", "", "overlay.html", "/OVERLAY.HTML", "/overlay.html/",
                          "/overlay.html?x=1", "/../pages/overlay.html", "/assets/"}) {
    EXPECT_EQ(table.find(key), nullptr) << key;
  }
  EXPECT_EQ(AssetTable().find("/overlay.html"), nullptr);
}

TEST(PageAssets, EveryKeyIsAnAbsolutePathWithAKnownType) {
  const AssetTable table = embedded_page_assets();
  ASSERT_FALSE(table.entries().empty());
  for (const auto& asset : table.entries()) {
    EXPECT_EQ(asset.key.front(), '/') << asset.key;
    EXPECT_NE(content_type_for(asset.key), "application/octet-stream") << asset.key;
  }
}

TEST(PageAssets, CorruptOrMisSizedStreamIsAnError) {
  const EmbeddedAsset* real = embedded_page_assets().find("/overlay.html");
  ASSERT_NE(real, nullptr);

  // The copy still points at the real compressed bytes; only the recorded size is off, first by
  // one too many and then by one too few.
  EmbeddedAsset wrong_size = *real;
  wrong_size.size = real->size + 1;
  auto longer = decompress(wrong_size);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), "asset /overlay.html is corrupt");

  wrong_size.size = real->size - 1;
  EXPECT_FALSE(decompress(wrong_size).ok());

  std::string garbage(real->compressed, real->compressed + real->compressed_size);
  // XOR with a nonzero constant changes each byte. The string must outlive the entry that points
  // into it.
  for (auto& c : garbage) c = static_cast<char>(c ^ 0x5a);
  EmbeddedAsset corrupt = *real;
  corrupt.compressed = reinterpret_cast<const std::uint8_t*>(garbage.data());
  EXPECT_FALSE(decompress(corrupt).ok());

  EmbeddedAsset truncated = *real;
  truncated.compressed_size = real->compressed_size / 2;
  EXPECT_FALSE(decompress(truncated).ok());
}

TEST(PageAssets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {
           // Case is ignored, only the last extension counts (.gz, not .tar), and a dot in a
           // directory name does not.
           Case{"/settings.html", "text/html; charset=utf-8"},
           Case{"/onboarding-plan.js", "text/javascript; charset=utf-8"},
           Case{"/overlay.css", "text/css; charset=utf-8"},
           Case{"/assets/icon.svg", "image/svg+xml; charset=utf-8"},
           Case{"/assets/icon.png", "image/png"},
           Case{"/assets/ICON.PNG", "image/png"},
           Case{"/archive.tar.gz", "application/octet-stream"},
           Case{"/noextension", "application/octet-stream"},
           Case{"/folder.js/file", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

TEST(AppIcons, WindowIconIsAnEmbeddedPng) {
  const EmbeddedAsset* icon = embedded_icons().find("128x128.png");
  ASSERT_NE(icon, nullptr);
  auto bytes = decompress(*icon);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace velquin::shell
