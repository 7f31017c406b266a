/*
 * Works out the data and models directories from the environment or the user database, and answers
 * whether a named model is installed. An is-downloaded question goes first to a per-name cache and
 * on a miss to the disk, whose result is then stored. The installed-model list is only kept and
 * aged here; its callers build it. Both caches sit behind their own lock and measure age with one
 * replaceable clock. A change on disk can stay unseen until an answer expires, unless the caller
 * invalidates it.
 */
#include "catalog/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "catalog/model_files.h"
#include "util/locked.h"

namespace velquin {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // sysconf gives -1 when the system names no limit; the buffer then falls back to 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry still yields 0 but leaves found null, so both are tested. pw_dir
  // points into buffer, hence the path is built before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path data_dir() {
  if (const char* configured = std::getenv("VELQUIN_DATA_DIR"); configured && *configured) {
    return std::filesystem::path(configured);
  }
  return home_dir().value_or(std::filesystem::path(".")) / ".velquin";
}

std::filesystem::path models_dir() {
  std::filesystem::path dir = data_dir() / "models";
  // With an error code the call reports failure instead of throwing.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

namespace {

constexpr std::string_view kParakeetIds[] = {"fluid-speech-pro", "parakeet-tdt-0.6b-v3",
                                             "parakeet-ctc-0.6b"};
constexpr auto kDownloadedCacheLifetime = std::chrono::seconds(5);

struct CachedAnswer {
  Clock::time_point tested_at;
  bool installed;
};

using DownloadedCache = Locked<std::unordered_map<std::string, CachedAnswer>>;

DownloadedCache& downloaded_cache() {
  static DownloadedCache cache;
  return cache;
}

std::atomic<Clock*> cache_clock{nullptr};

constexpr auto kInstalledListLifetime = std::chrono::seconds(30);  // ages 0..29 whole seconds

struct InstalledList {
  Clock::time_point stored_at;
  std::vector<std::string> names;
};

Locked<std::optional<InstalledList>>& installed_cache() {
  static Locked<std::optional<InstalledList>> cache;
  return cache;
}

// Packages are directories and go to the package check; other names must be regular files. The
// size limit is exclusive: 1048576 bytes is refused, 1048577 accepted. Building the path also
// creates the models directory.
bool test_on_disk(std::string_view name) {
  const std::filesystem::path path = models_dir() / std::filesystem::path(std::string(name));
  if (is_parakeet_id(name)) return parakeet_package_complete(path);
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return !error && size > kMinModelBytes;
}

}  // namespace

Clock& model_cache_clock() {
  Clock* clock = cache_clock.load();
  return clock ? *clock : system_clock();
}

// Only the pointer is kept, so an installed clock must outlive its use by the caches.
void set_model_cache_clock(Clock* clock) { cache_clock.store(clock); }

bool is_parakeet_id(std::string_view name) {
  for (std::string_view id : kParakeetIds) {
    if (id == name) return true;
  }
  return false;
}

bool is_model_downloaded(std::string_view name) {
  const std::string key(name);
  {
    auto cache = downloaded_cache().lock();
    if (cache) {
      if (auto found = cache->find(key); found != cache->end()) {
        // An entry stamped after the present cannot be aged: keep using it.
        const auto age = model_cache_clock().now() - found->second.tested_at;
        // An answer 4.9 s old is reused; at exactly 5 s the disk is tested again.
        if (age < kDownloadedCacheLifetime) return found->second.installed;
      }
    }
  }
  // No lock is held during the disk test, so slow storage does not hold up questions about other
  // names. Two threads may test the same name at once; the later store wins.
  const bool installed = test_on_disk(name);
  {
    auto cache = downloaded_cache().lock();
    if (cache) (*cache)[key] = CachedAnswer{model_cache_clock().now(), installed};
  }
  return installed;
}

void forget_downloaded_answer(std::string_view name) {
  auto cache = downloaded_cache().lock();
  if (cache) cache->erase(std::string(name));
}

void invalidate_model_cache(std::string_view name) {
  forget_downloaded_answer(name);
  clear_installed_cache();
}

// Hands out a copy, so the caller can use the list after the lock is released.
std::optional<std::vector<std::string>> fresh_installed_list() {
  auto cache = installed_cache().lock();
  if (cache && cache->has_value()) {
    const auto age = model_cache_clock().now() - (*cache)->stored_at;
    if (age < kInstalledListLifetime) return (*cache)->names;
  }
  return std::nullopt;
}

void store_installed_list(std::vector<std::string> names) {
  auto cache = installed_cache().lock();
  *cache = InstalledList{model_cache_clock().now(), std::move(names)};
}

void clear_installed_cache() {
  auto cache = installed_cache().lock();
  if (cache) cache->reset();
}

void clear_is_downloaded_cache() {
  auto cache = downloaded_cache().lock();
  if (cache) cache->clear();
}

}  // namespace velquin
