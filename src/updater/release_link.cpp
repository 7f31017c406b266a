/*
 * Chooses the address of the release notes. The manifest's own link is tried first, then the page
 * the server's base gives, and both must pass is_https_address. That test checks the raw text
 * before curl parses it, since curl accepts forms that must be refused here.
 */
#include "updater/release_link.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "util/text.h"

namespace velquin::updater {

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part as curl read it; empty when it has none.
std::string url_part(CURLU* url, CURLUPart part) {
  // curl allocates the part, so it is copied out and released with curl_free.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

bool is_https_address(std::string_view text) {
  const bool blank_or_control = std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly count as a
    // control character.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
  // curl, like browsers, would read "https:///x" as the host x.
  const std::string_view after_scheme = text.substr(std::min<std::size_t>(8, text.size()));
  if (blank_or_control || !text::equals_ignoring_ascii_case(text.substr(0, 8), "https://") ||
      after_scheme.starts_with('/') || after_scheme.starts_with('\\')) {
    return false;
  }
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  // curl needs a terminated string. A NUL inside the text was refused above, so curl reads all
  // that was checked.
  const std::string copy(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return false;
  return url_part(url.get(), CURLUPART_SCHEME) == "https" &&
         !url_part(url.get(), CURLUPART_HOST).empty();
}

Result<std::string> release_page_to_open(const UpdateStatus& status, const ReleaseServer& server) {
  const std::string given(text::trim(status.release_url));
  if (is_https_address(given)) return given;
  // The fallback can fail too: with no server configured it starts with "/releases/", which is no
  // https address.
  std::string fallback = server.release_page(status.latest_version);
  if (is_https_address(fallback)) return fallback;
  return make_error("a página da versão não tem um endereço https");
}

}  // namespace velquin::updater
