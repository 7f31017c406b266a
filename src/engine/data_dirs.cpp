/*
 * Resolves the data directory from the environment or the user's home, and derives the models
 * directory from it on each call.
 */
#include "engine/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace velquin {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // `sysconf` returns -1 when there is no fixed limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also gives 0, with `found` left null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path data_dir() {
  if (const char* configured = std::getenv("VELQUIN_DATA_DIR"); configured && *configured) {
    return std::filesystem::path(configured);
  }
  return home_dir().value_or(std::filesystem::path(".")) / ".velquin";
}

std::filesystem::path models_dir() {
  std::filesystem::path dir = data_dir() / "models";
  std::error_code ignored;
  // The error-code overload reports failure without throwing.
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

}  // namespace velquin
