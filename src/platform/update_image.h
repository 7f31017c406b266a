#pragma once
// What an installation of a new release needs from the system: where the
// running executable is, the signing key this build trusts, the downloaded
// image opened and unpacked, a copy of a bundle, and the swap script started.
//
// Linux: the image is a tar.gz of the release's Velquin.app folder followed
// by an Ed25519 signature (kUpdateSignatureBytes) of
// update_signed_message(version, SHA-512 of the tar.gz), so a signature
// vouches for the archive and for the version it was published as. It is
// checked with OpenSSL against the public key compiled into this build (the
// build setting VELQUIN_UPDATE_PUBLIC_KEY), unpacked with libarchive, copied
// file by file keeping modes and links, and the script runs under /bin/sh
// holding none of this process's descriptors. The simulated platform runs
// the same image and copy code for a given executable path and key, fails
// the steps a test asks it to, and records the script instead of running it.
//
// Threading: every member may be called from any thread; an UpdateImage is
// used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velquin::platform {

// An Ed25519 public key.
using UpdateKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kUpdateSignatureBytes = 64;

// "Velquin-update {version}\n" and the archive's 64-byte SHA-512: the bytes
// a release's signature covers.
std::string update_signed_message(std::string_view version, std::string_view archive_sha512);

// The raw key of a PEM public key; none for anything but an Ed25519 key.
std::optional<UpdateKey> update_key_from_pem(std::string_view pem);

// A downloaded image, open. Destroying it closes the file and removes what
// it unpacked, whichever way the installation ends.
class UpdateImage {
 public:
  virtual ~UpdateImage() = default;
  // Whether the image carries `key`'s signature for the archive as release
  // `version`.
  virtual bool signed_by(const UpdateKey& key, std::string_view version) = 0;
  // Unpacks the archive into `folder`, an empty folder that must exist. The
  // error says why the archive could not be read or written out.
  virtual Result<void> unpack_into(const std::filesystem::path& folder) = 0;
};

class UpdatePlatform {
 public:
  virtual ~UpdatePlatform() = default;
  // The error is the system's text.
  virtual Result<std::filesystem::path> running_executable() const = 0;
  // Fails when the build carries no usable key.
  virtual Result<UpdateKey> trusted_key() const = 0;
  // The error is the system's text when the file cannot be opened.
  virtual Result<std::unique_ptr<UpdateImage>> open_image(const std::filesystem::path& image) = 0;
  // Copies the folder `from` to the new path `to`, which must not exist:
  // folders, files with their modes, and symbolic links as links. On failure
  // part of the copy may be left for the caller to remove.
  virtual Result<void> copy_bundle(const std::filesystem::path& from,
                                   const std::filesystem::path& to) = 0;
  // Starts /bin/sh with the script and its arguments and does not wait; the
  // error is the system's text.
  virtual Result<void> start_install_script(const std::filesystem::path& script,
                                            const std::vector<std::string>& args) = 0;
};

// The running build: /proc/self/exe and the compiled-in key.
std::shared_ptr<UpdatePlatform> make_linux_update_platform();

// A disk that fills up under an unpacking, for the simulated platform: every
// write of a file's data that reaches past `after_bytes` of the file fails
// as libarchive reports a full disk (a warning, the file later padded to
// its size with zeros).
struct UnpackWriteFault {
  std::uint64_t after_bytes = 0;
};

// The pieces both platforms share.
Result<std::unique_ptr<UpdateImage>> open_update_image(
    const std::filesystem::path& image, std::optional<UnpackWriteFault> fault = std::nullopt);
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

class SimUpdatePlatform final : public UpdatePlatform {
 public:
  SimUpdatePlatform(std::filesystem::path executable, std::optional<UpdateKey> key);

  Result<std::filesystem::path> running_executable() const override;
  Result<UpdateKey> trusted_key() const override;
  Result<std::unique_ptr<UpdateImage>> open_image(const std::filesystem::path& image) override;
  Result<void> copy_bundle(const std::filesystem::path& from,
                           const std::filesystem::path& to) override;
  Result<void> start_install_script(const std::filesystem::path& script,
                                    const std::vector<std::string>& args) override;

  // Each failure stays until replaced; an empty text succeeds again.
  void fail_executable(std::string error);
  // The copy makes the new folder, then fails.
  void fail_copy(std::string error);
  void fail_script(std::string error);
  // Images opened from now on unpack onto a disk that fills up (none: a
  // disk with room again).
  void fail_unpack_writes(std::optional<UnpackWriteFault> fault);

  struct ScriptStart {
    std::filesystem::path script;
    std::vector<std::string> args;
  };
  std::vector<ScriptStart> script_starts() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path executable_;
  std::optional<UpdateKey> key_;
  std::string executable_error_;
  std::string copy_error_;
  std::string script_error_;
  std::optional<UnpackWriteFault> unpack_fault_;
  std::vector<ScriptStart> script_starts_;
};

// The process's platform: the Linux one unless a test installed another.
std::shared_ptr<UpdatePlatform> update_platform();
// Replaces it (tests); null goes back to Linux. Returns the one it replaced.
std::shared_ptr<UpdatePlatform> install_update_platform(std::shared_ptr<UpdatePlatform> layer);

}  // namespace velquin::platform
