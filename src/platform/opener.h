#pragma once
// The desktop's file manager, asked to show a file or folder to the user,
// and its handler for a link.
// Linux starts xdg-open on the item's folder (xdg-open has no way to select
// the item itself), from an argument vector and without waiting for it; the
// simulated one records what it was asked to show or open.
//
// Threading: every member may be called from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"

namespace velquin::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Success means only that the file manager was asked; the error is the
  // system's text when it could not be started.
  virtual Result<void> reveal(const std::filesystem::path& path) = 0;
  // The desktop's handler for the address's scheme (a browser for https).
  // Callers pass only addresses they have checked: xdg-open takes a leading
  // "-" for an option of its own.
  virtual Result<void> open_link(const std::string& address) = 0;
};

std::shared_ptr<Opener> make_xdg_opener();

class SimOpener final : public Opener {
 public:
  Result<void> reveal(const std::filesystem::path& path) override;
  Result<void> open_link(const std::string& address) override;

  // Every later reveal fails with `error` (empty: succeeds again).
  void fail_with(std::string error);
  std::vector<std::filesystem::path> revealed() const;
  std::vector<std::string> opened_links() const;

 private:
  mutable std::mutex mutex_;
  std::string error_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<std::string> opened_links_;
};

// The process's opener: xdg-open unless a test installed another.
std::shared_ptr<Opener> opener();
// Replaces it (tests); null goes back to xdg-open. Returns the one it replaced.
std::shared_ptr<Opener> install_opener(std::shared_ptr<Opener> layer);

}  // namespace velquin::platform
