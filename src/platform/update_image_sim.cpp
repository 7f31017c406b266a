/*
 * Answers the platform questions of an update from values a caller sets, while images are still
 * opened and bundles still copied for real. The constructor and the fail_* setters store those
 * values, and the other methods read them, so a fault set between two calls changes just the later
 * one. One mutex guards this state, so setters may run on another thread than the update. For the
 * three text faults an empty string means no fault, so passing one switches the fault off again.
 */
#include <system_error>

#include "platform/update_image.h"

namespace velquin::platform {

SimUpdatePlatform::SimUpdatePlatform(std::filesystem::path executable, std::optional<UpdateKey> key)
    : executable_(std::move(executable)), key_(key) {}

Result<std::filesystem::path> SimUpdatePlatform::running_executable() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!executable_error_.empty()) return make_error(executable_error_);
  return executable_;
}

Result<UpdateKey> SimUpdatePlatform::trusted_key() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!key_) return make_error("no key given to the simulated platform");
  return *key_;
}

Result<std::unique_ptr<UpdateImage>> SimUpdatePlatform::open_image(
    const std::filesystem::path& image) {
  // Copied out under the lock, so setters need not wait while the image is opened; a fault set
  // after this point misses this call.
  std::optional<UnpackWriteFault> fault;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    fault = unpack_fault_;
  }
  return open_update_image(image, fault);
}

Result<void> SimUpdatePlatform::copy_bundle(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  std::string error;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    error = copy_error_;
  }
  if (error.empty()) return copy_tree(from, to);
  // As a copy that stopped part way: the new folder is there, then it fails.
  std::error_code ignored;
  // The error_code overload does not throw, so a missing parent or an existing folder still ends
  // in the configured error.
  std::filesystem::create_directory(to, ignored);
  return make_error(error);
}

Result<void> SimUpdatePlatform::start_install_script(const std::filesystem::path& script,
                                                     const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!script_error_.empty()) return make_error(script_error_);
  // Nothing is run: the start is just recorded, in call order, and a start refused above leaves no
  // entry.
  script_starts_.push_back({script, args});
  return ok_result();
}

void SimUpdatePlatform::fail_executable(std::string error) {
  std::lock_guard<std::mutex> guard(mutex_);
  executable_error_ = std::move(error);
}

void SimUpdatePlatform::fail_copy(std::string error) {
  std::lock_guard<std::mutex> guard(mutex_);
  copy_error_ = std::move(error);
}

void SimUpdatePlatform::fail_script(std::string error) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_error_ = std::move(error);
}

void SimUpdatePlatform::fail_unpack_writes(std::optional<UnpackWriteFault> fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  unpack_fault_ = fault;
}

std::vector<SimUpdatePlatform::ScriptStart> SimUpdatePlatform::script_starts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return script_starts_;
}

}  // namespace velquin::platform
