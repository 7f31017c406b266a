#pragma once
// The head of an HTTP response as the transfer hands it over line by line:
// the status, the header fields, and the readings of Content-Length and
// Content-Range a download depends on. Everything here reads text from the
// network, so nothing may assume it is well formed.
//
// Threading: pure values; use one head from one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquin::net {

// "bytes first-last/complete-length" of a Content-Range field; the length is
// absent for "*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete_length;

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// Tab and the printable ASCII characters: the only field values read here.
bool is_visible_ascii(std::string_view value);

// The total after the last "/", trimmed of white space, as an unsigned 64-bit
// decimal with an optional leading "+". None without a "/", for "*" or any
// other text, and for a value that is not visible ASCII.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// The whole field in its "bytes" form; none for anything else, for a first
// byte after the last, and for a last byte at or past a known length.
std::optional<ContentRange> parse_content_range(std::string_view value);

// "404 Not Found": the code and its standard reason phrase, or
// "<unknown status code>" in place of a phrase the code does not have.
std::string status_text(int status);

class ResponseHead {
 public:
  // One line with or without its line end. A status line starts a new head
  // (an interim or redirect response's fields are dropped); a folded line
  // continues the field before it; a line without a colon is ignored.
  // Returns true for the empty line that ends the head.
  bool add_line(std::string_view line);

  // The three-digit code of the status line; 0 before a status line.
  int status() const { return status_; }
  bool success() const { return status_ >= 200 && status_ <= 299; }

  // The first field of that name (compared ignoring ASCII case), trimmed;
  // none when absent or not visible ASCII.
  std::optional<std::string_view> field(std::string_view name) const;

  // Absent when the body is chunked, when the field is not a plain decimal,
  // or when several Content-Length values disagree.
  std::optional<std::uint64_t> content_length() const;
  std::optional<std::uint64_t> content_range_total() const;
  std::optional<ContentRange> content_range() const;
  // Whether the response has a Content-Range field at all, readable or not.
  bool has_content_range() const { return raw_field("Content-Range") != nullptr; }

 private:
  const std::string* raw_field(std::string_view name) const;

  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace velquin::net
