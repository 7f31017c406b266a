/*
 * Creates throwaway folders and changes environment variables, undoing both in destructors.
 * ScopedEnv notes a variable's old value before changing it, and IsolatedHome combines the two.
 */
#include "isolated_dirs.h"

#include <cstdlib>
#include <stdexcept>

namespace velquin::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the string becomes the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "velquin-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change records a value, so setting a variable twice still restores what stood
  // before both.
  if (saved_.count(name)) return;
  const char* current = std::getenv(name.c_str());
  saved_[name] = current ? std::optional<std::string>(current) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

// env_ is declared after dir_ and so destroyed first: the variables are restored before the folder
// is removed.
IsolatedHome::IsolatedHome() {
  std::filesystem::create_directories(home());
  env_.set("HOME", home().string());
  env_.set("VELQUIN_DATA_DIR", data_dir().string());
  env_.set("HF_HOME", (root() / "hf").string());
  env_.set("HF_HUB_CACHE", (root() / "hf" / "hub").string());
  env_.set("XDG_CACHE_HOME", (root() / "cache").string());
}

}  // namespace velquin::testing
