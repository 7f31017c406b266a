#pragma once
// Test isolation: a temporary folder removed afterwards, and environment
// variables set for the test's lifetime and restored after it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velquin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points HOME, VELQUIN_DATA_DIR, HF_HOME, HF_HUB_CACHE and XDG_CACHE_HOME at
// folders inside one temporary folder, so nothing a test does reaches the
// user's own files.
class IsolatedHome {
 public:
  IsolatedHome();

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace velquin::testing
