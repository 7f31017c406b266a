#include "util/set_aside.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/system_message.h"

namespace velquin {

namespace {

constexpr std::string_view kMarker = ".invalid-";
// "YYYYMMDDTHHMMSSZ".
constexpr std::size_t kStampLength = 16;
// A copy named after an earlier one gets "-01", the next "-02", and so on:
// two digits keep the name order the order of the moves.
constexpr int kLastIndex = 99;

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

// A copy's name after the marker: its stamp and its index (0 when none).
struct CopyName {
  std::string stamp;
  int index = 0;
};

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_stamp(std::string_view text) {
  return text.size() == kStampLength && all_digits(text.substr(0, 8)) && text[8] == 'T' &&
         all_digits(text.substr(9, 6)) && text[15] == 'Z';
}

std::optional<CopyName> parse_copy_name(std::string_view rest) {
  if (rest.size() < kStampLength || !is_stamp(rest.substr(0, kStampLength))) return std::nullopt;
  CopyName copy{std::string(rest.substr(0, kStampLength))};
  rest.remove_prefix(kStampLength);
  if (rest.empty()) return copy;
  if (rest.size() != 3 || rest[0] != '-' || !all_digits(rest.substr(1))) return std::nullopt;
  copy.index = (rest[1] - '0') * 10 + (rest[2] - '0');
  return copy;
}

std::string copy_name(const std::string& prefix, const CopyName& copy) {
  if (copy.index == 0) return prefix + copy.stamp;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "-%02d", copy.index);
  return prefix + copy.stamp + suffix;
}

// The copies set aside earlier, sorted by name, which is the order they were
// made in (see next_copy). Other names that merely start alike are not ours.
std::vector<std::string> copies_in(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (name.starts_with(prefix) && parse_copy_name(std::string_view(name).substr(prefix.size()))) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The new copy sorts after every earlier one, so the oldest is always the
// first by name and the copy just made is never the one removed. Its stamp
// is the time of the move, unless a clock set back stands behind the newest
// copy: it then takes that copy's stamp and the next index, since a name that
// sorted first would be removed as the oldest while being the newest.
std::optional<CopyName> next_copy(const std::vector<std::string>& copies,
                                  const std::string& prefix, const std::string& stamp) {
  if (copies.empty()) return CopyName{stamp};
  const CopyName newest = *parse_copy_name(std::string_view(copies.back()).substr(prefix.size()));
  if (stamp > newest.stamp) return CopyName{stamp};
  if (newest.index == kLastIndex) return std::nullopt;
  return CopyName{newest.stamp, newest.index + 1};
}

void keep_newest(const std::filesystem::path& folder, const std::string& prefix, std::size_t keep) {
  const std::vector<std::string> copies = copies_in(folder, prefix);
  // unlink removes a link itself and never a folder: a folder that once stood
  // in the file's place is the user's to clear away.
  for (std::size_t i = 0; i + keep < copies.size(); ++i) ::unlink((folder / copies[i]).c_str());
}

}  // namespace

Result<std::filesystem::path> set_aside(const std::filesystem::path& path,
                                        std::chrono::system_clock::time_point now,
                                        std::size_t keep) {
  const std::filesystem::path folder = path.parent_path();
  const std::string prefix = path.filename().string() + std::string(kMarker);
  // No one else sets files aside in this folder (see the header), so the name
  // found free is still free at the rename.
  const auto copy = next_copy(copies_in(folder, prefix), prefix, utc_stamp(now));
  if (!copy) return make_error(system_message(EEXIST));
  const std::filesystem::path target = folder / copy_name(prefix, *copy);
  if (::rename(path.c_str(), target.c_str()) != 0) return make_error(system_message(errno));
  keep_newest(folder, prefix, keep);
  return target;
}

}  // namespace velquin
