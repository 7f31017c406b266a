/*
 * Builds the bytes an update signature covers, reads the Ed25519 key that checks it, and holds the
 * process's current update platform. `update_platform` fills a locked cell on first use, and
 * `install_update_platform` swaps its content. Callers get shared pointers, so a replaced platform
 * lives on while someone still holds it.
 */
#include "platform/update_image.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "util/locked.h"

namespace velquin::platform {

namespace {

Locked<std::shared_ptr<UpdatePlatform>>& installed_update_platform() {
  static Locked<std::shared_ptr<UpdatePlatform>> layer;
  return layer;
}

}  // namespace

std::string update_signed_message(std::string_view version, std::string_view archive_sha512) {
  std::string message = "Velquin-update ";
  message.append(version);
  message.push_back('\n');
  // The digest goes in as raw bytes: version 1.2.3 gives 15 + 5 + 1 + 64 = 85 bytes.
  message.append(archive_sha512);
  return message;
}

std::optional<UpdateKey> update_key_from_pem(std::string_view pem) {
  BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!text) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(text, nullptr, nullptr, nullptr);
  BIO_free(text);
  if (!key) {
    // Empties OpenSSL's per-thread error queue, so a later call does not report this failure.
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<UpdateKey> raw;
  size_t length = UpdateKey().size();
  UpdateKey bytes{};
  // The type is checked first because an X25519 key has 32 raw bytes too.
  if (EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_public_key(key, bytes.data(), &length) == 1 && length == bytes.size()) {
    raw = bytes;
  }
  EVP_PKEY_free(key);
  return raw;
}

std::shared_ptr<UpdatePlatform> update_platform() {
  auto guard = installed_update_platform().lock();
  // The cell holds only a pointer, replaced whole; a poisoned one is usable.
  if (!*guard) *guard = make_linux_update_platform();
  return *guard;
}

std::shared_ptr<UpdatePlatform> install_update_platform(std::shared_ptr<UpdatePlatform> layer) {
  auto guard = installed_update_platform().lock();
  std::shared_ptr<UpdatePlatform> previous = std::move(*guard);
  *guard = std::move(layer);
  return previous;
}

}  // namespace velquin::platform
