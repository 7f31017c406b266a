#pragma once
// The release server: where release.json and the release pages are, and the
// HTTP client every updater request goes through.
//
// The address is the build setting VELQUIN_RELEASE_SERVER ("https://host",
// optionally with a port and a path), which the environment variable of the
// same name replaces at run time; VELQUIN_RELEASE_CA_FILE names a PEM file
// of certificate authorities to trust for it in place of the system's. Only
// https is ever asked, redirects included.
//
// Threading: values and pure functions; any thread.

#include <string>
#include <string_view>

#include "net/http.h"
#include "util/result.h"

namespace velquin::updater {

struct ReleaseServer {
  std::string base;     // without a trailing "/"; empty when none is configured
  std::string ca_file;  // empty: the system's authorities

  // base + "/release.json".
  std::string manifest_url() const;
  // base + "/releases/{version}.html", the version percent-encoded.
  std::string release_page(std::string_view version) const;
};

// Letters, digits and "-._~" as they are; every other byte as %XX.
std::string percent_encoded(std::string_view text);

// The build's server with the environment's replacements.
ReleaseServer configured_release_server();

// User agent "Velquin/0.3.2", 30 s to connect and 30 s for each wait on the
// answer (a bound on a whole request is the request's own deadline), https
// only, certificates verified. The error is
// "Não foi possível preparar o cliente HTTP: {}".
Result<net::HttpClient> build_update_client(const ReleaseServer& server,
                                            std::uint64_t max_body_bytes = 0);

}  // namespace velquin::updater
