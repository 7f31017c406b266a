#include "util/set_aside.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "util/system_message.h"

namespace velquin {

namespace {

constexpr std::string_view kMarker = ".invalid-";
// A second file set aside within the same second gets "-01", the next "-02",
// and so on: two digits keep the name order the order of the moves.
constexpr int kLastIndexInASecond = 99;

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

std::string indexed_name(const std::string& stamped, int index) {
  if (index == 0) return stamped;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "-%02d", index);
  return stamped + suffix;
}

std::vector<std::string> names_starting_with(const std::filesystem::path& folder,
                                             const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One past the newest copy set aside in the same second, so the new copy is
// never the one that sorts first and is removed at once.
int next_index(const std::vector<std::string>& names, const std::string& stamped) {
  int next = 0;
  for (int index = 0; index <= kLastIndexInASecond; ++index) {
    if (std::binary_search(names.begin(), names.end(), indexed_name(stamped, index))) {
      next = index + 1;
    }
  }
  return next;
}

void keep_newest(const std::filesystem::path& folder, const std::string& prefix, std::size_t keep) {
  const std::vector<std::string> copies = names_starting_with(folder, prefix);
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
  const std::string stamped = prefix + utc_stamp(now);
  // No one else sets files aside in this folder (see the header), so the name
  // found free is still free at the rename.
  const int index = next_index(names_starting_with(folder, stamped), stamped);
  if (index > kLastIndexInASecond) return make_error(system_message(EEXIST));
  const std::filesystem::path target = folder / indexed_name(stamped, index);
  if (::rename(path.c_str(), target.c_str()) != 0) return make_error(system_message(errno));
  keep_newest(folder, prefix, keep);
  return target;
}

}  // namespace velquin
