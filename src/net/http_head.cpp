/*
 * Collects a response head line by line and reads the numbers a download depends on out of it.
 * add_line keeps the status and the fields of the latest head; the length and range getters parse
 * the stored text on each call. Lengths and ranges that are malformed, contradictory or too large
 * for 64 bits come out as none, so a caller can tell them from a real 0. The free functions do the
 * parsing and keep no state.
 */
#include "net/http_head.h"

#include <algorithm>
#include <limits>

namespace velquin::net {

namespace {

constexpr std::string_view kBlank = " \t";

std::string_view trim_blanks(std::string_view text) {
  const auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Decimal digits only, at least one, within 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap. With value 1844674407370955161, digit 5
    // gives the 64-bit maximum and passes; for digit 6 the limit is 1844674407370955160, and the
    // number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Reason {
  int status;
  const char* phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// "HTTP/1.1 206 Partial Content" or "HTTP/2 200": the three digits after
// the version; 0 when they are not there.
int parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(space + 1);
  if (rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2])) return 0;
  // A fourth digit makes it no status: "HTTP/1.1 2066" gives 0, while "HTTP/2 200", with nothing
  // after the digits, gives 200.
  if (rest.size() > 3 && rest[3] != ' ') return 0;
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

}  // namespace

// Tab and space count as visible. Bytes from 0x80 up fail whether char is signed or not: as
// negatives they are below 0x20, as positives above 0x7f.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  if (!is_visible_ascii(value)) return std::nullopt;
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total = trim_blanks(value.substr(slash + 1));
  if (total.starts_with('+')) total.remove_prefix(1);
  return parse_digits(total);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!is_visible_ascii(value)) return std::nullopt;
  std::string_view text = trim_blanks(value);
  constexpr std::string_view kUnit = "bytes";
  if (text.size() <= kUnit.size() || !same_ignoring_ascii_case(text.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  text.remove_prefix(kUnit.size());
  // At least one blank must part the unit from the numbers: "bytes0-4/5" is refused.
  if (text.find_first_not_of(kBlank) == 0) return std::nullopt;
  text = trim_blanks(text);

  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_digits(text.substr(0, dash));
  const auto last = parse_digits(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;

  ContentRange range{*first, *last, std::nullopt};
  const std::string_view length = text.substr(slash + 1);
  if (length != "*") {
    range.complete_length = parse_digits(length);
    // The last position counts from 0, so it must be below the length: "0-4/5" is taken, "0-5/5"
    // is refused.
    if (!range.complete_length || *last >= *range.complete_length) return std::nullopt;
  }
  return range;
}

std::string status_text(int status) {
  std::string text = std::to_string(status) + ' ';
  for (const Reason& reason : kReasons) {
    if (reason.status == status) return text + reason.phrase;
  }
  return text + "<unknown status code>";
}

bool ResponseHead::add_line(std::string_view line) {
  line = without_line_end(line);
  if (line.empty()) return true;
  if (line.starts_with("HTTP/")) {
    status_ = parse_status_line(line);
    // A new status line begins another head, as after an interim answer or a redirect, so fields
    // of the one before must not mix in.
    fields_.clear();
    return false;
  }
  // A line that begins with a blank continues the field before it: a value "a" followed by the
  // line " b" becomes "a b". With no field yet, the line is dropped.
  if (line.front() == ' ' || line.front() == '\t') {
    if (!fields_.empty()) {
      std::string& value = fields_.back().second;
      const std::string_view more = trim_blanks(line);
      if (!value.empty() && !more.empty()) value += ' ';
      value += more;
    }
    return false;
  }
  // The first colon splits, so a value may hold more of them; a line without a name before it is
  // skipped.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  fields_.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                       std::string(trim_blanks(line.substr(colon + 1))));
  return false;
}

// Gives the first field of that name. The pointer leads into fields_ and dies when the next status
// line clears them.
const std::string* ResponseHead::raw_field(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (same_ignoring_ascii_case(field_name, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string_view> ResponseHead::field(std::string_view name) const {
  const std::string* value = raw_field(name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return std::string_view(*value);
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  // With a transfer coding the body's size is set by the coding, so a Content-Length beside it is
  // not believed.
  if (raw_field("Transfer-Encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [field_name, value] : fields_) {
    if (!same_ignoring_ascii_case(field_name, "Content-Length")) continue;
    // "Content-Length: 5, 5" and repeated fields are one length only when
    // every value agrees.
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      // "5, 5" gives 5; "5, 6" gives none, and so does "5,", whose second piece is empty.
      const auto one = parse_digits(trim_blanks(rest.substr(0, comma)));
      if (!one || (length && *length != *one)) return std::nullopt;
      length = one;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

std::optional<std::uint64_t> ResponseHead::content_range_total() const {
  const std::string* value = raw_field("Content-Range");
  if (!value) return std::nullopt;
  // net:: is needed because the member of the same name hides the free function.
  return net::content_range_total(*value);
}

std::optional<ContentRange> ResponseHead::content_range() const {
  const std::string* value = raw_field("Content-Range");
  if (!value) return std::nullopt;
  return parse_content_range(*value);
}

}  // namespace velquin::net
