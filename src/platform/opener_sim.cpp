/*
 * Records requests in memory under one mutex, or refuses them while an error text is set.
 */
#include "platform/opener.h"

namespace velquin::platform {

Result<void> SimOpener::reveal(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A refused request returns before the push, so revealed() lists only those that succeeded.
  if (!error_.empty()) return make_error(error_);
  revealed_.push_back(path);
  return ok_result();
}

Result<void> SimOpener::open_link(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The error set by fail_with applies to links as well.
  if (!error_.empty()) return make_error(error_);
  opened_links_.push_back(address);
  return ok_result();
}

std::vector<std::string> SimOpener::opened_links() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return opened_links_;
}

void SimOpener::fail_with(std::string error) {
  std::lock_guard<std::mutex> guard(mutex_);
  error_ = std::move(error);
}

std::vector<std::filesystem::path> SimOpener::revealed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // The copy is made before the guard unlocks.
  return revealed_;
}

}  // namespace velquin::platform
