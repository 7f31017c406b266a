#pragma once
// Release versions: this build's own, and the "major.minor.patch" reading
// that decides whether a published release is newer.
//
// Threading: pure functions; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velquin::updater {

// Also the user agent's version ("Velquin/0.3.2").
inline constexpr std::string_view kCurrentVersion = VELQUIN_VERSION;
inline constexpr std::string_view kUserAgent = "Velquin/" VELQUIN_VERSION;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const Version&) const = default;
};

// Surrounding white space and every leading "v" go; then major and minor are
// whole decimal numbers (an optional "+"), the patch is the leading digits
// of the third piece (0 without one), and further pieces are ignored.
// "1.2" is 1.2.0, "1.2.3-rc1" is 1.2.3; "1", "1.2.beta" and "1.-2" are none.
std::optional<Version> parse_version(std::string_view text);

// True only when both parse and `latest` is the greater.
bool is_newer(std::string_view latest, std::string_view current);

}  // namespace velquin::updater
