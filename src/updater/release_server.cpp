/*
 * Settles which release server is used and how it is reached. configured_release_server()
 * normalises the base once, and the address builders simply append to it, so a ReleaseServer made
 * elsewhere must also come without a trailing slash.
 */
#include "updater/release_server.h"

#include <cstdlib>

#include "updater/version.h"

namespace velquin::updater {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::string environment_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so it cannot blank the built-in address.
  return value && *value ? std::string(value) : std::move(fallback);
}

}  // namespace

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15 even for bytes above 0x7F.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~';
    if (plain) {
      encoded.push_back(c);
    } else {
      // The high half comes first: "+" is 0x2B and becomes "%2B", so "0.4.0+1" gives "0.4.0%2B1".
      // A "/" is encoded too, which keeps a version within one path segment.
      encoded += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return encoded;
}

std::string ReleaseServer::manifest_url() const { return base + "/release.json"; }

std::string ReleaseServer::release_page(std::string_view version) const {
  return base + "/releases/" + percent_encoded(version) + ".html";
}

ReleaseServer configured_release_server() {
  ReleaseServer server{environment_or("VELQUIN_RELEASE_SERVER", VELQUIN_RELEASE_SERVER),
                       environment_or("VELQUIN_RELEASE_CA_FILE", "")};
  while (server.base.ends_with('/')) server.base.pop_back();
  return server;
}

Result<net::HttpClient> build_update_client(const ReleaseServer& server,
                                            std::uint64_t max_body_bytes) {
  net::HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = kRequestTimeout;
  options.read_timeout = kRequestTimeout;
  options.max_body_bytes = max_body_bytes;
  options.https_only = true;
  options.ca_file = server.ca_file;
  auto client = net::HttpClient::create(options);
  if (!client) return make_error("Não foi possível preparar o cliente HTTP: " + client.error());
  return client;
}

}  // namespace velquin::updater
