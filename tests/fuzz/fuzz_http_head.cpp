// A response head read line by line, as a download reads a model server's
// answer: whatever the bytes, the readings stay consistent with each other
// and with the texts they came from, and a partial answer is continued only
// from the byte that was asked for.
//
// Input: eight bytes of the requested offset (little-endian), then the head's
// lines separated by '\n'.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "models/server_answer.h"
#include "net/http_head.h"

using velquin::fuzz::expect;

namespace {

// Keeps the last digit even when it is a zero, so "000" becomes "0" and matches std::to_string(0),
// while "007" becomes "7".
std::string_view digits_without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Checks a total against the text it was read from: the part after the last slash, trimmed of
// blanks, a plus sign and leading zeros, has to equal the number printed in decimal. A value that
// gives no total passes unchecked.
void check_total(std::string_view value) {
  const auto total = velquin::net::content_range_total(value);
  if (!total) return;
  expect(velquin::net::is_visible_ascii(value), "a total comes only from visible ASCII");
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole value is compared;
  // "bytes 0-9/10" leaves "10".
  std::string_view text = value.substr(value.rfind('/') + 1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // One plus sign is allowed before the digits, so "+10" counts as 10.
  if (text.starts_with('+')) text.remove_prefix(1);
  expect(std::to_string(*total) == digits_without_leading_zeros(text),
         "the total is the number written after the last slash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Too short to hold the offset; going on would read past the input and wrap size - 8 to a huge
  // length.
  if (size < 8) return 0;
  std::uint64_t offset = 0;
  // Runs from the last byte down so that data[0] ends up lowest: 01 02 followed by six zeros gives
  // 0x0201, or 513.
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | data[i];
  std::string_view text = velquin::fuzz::text_of(data + 8, size - 8);

  velquin::net::ResponseHead head;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The line keeps its '\n', and a last line without one runs to the end. It is never empty
    // here, so remove_prefix below always shortens the text and the loop ends.
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    head.add_line(line);
    // The same line, less its line ending, also goes straight to the value readers, so an input
    // line can exercise them without a field name in front.
    std::string_view value = line;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    check_total(value);
    if (const auto range = velquin::net::parse_content_range(value)) {
      expect(range->first <= range->last, "a range does not end before it starts");
      expect(!range->complete_length || range->last < *range->complete_length,
             "a range ends inside the file");
      // Compares two optionals, so a range without a complete length must give no total either.
      expect(velquin::net::content_range_total(value) == range->complete_length,
             "the range's length is its total");
    }
    text.remove_prefix(line.size());
  }

  const int status = head.status();
  expect(status >= 0 && status <= 999, "a status has three digits");
  expect(head.success() == (status >= 200 && status <= 299), "success is a 2xx status");
  // The space after the code keeps a longer number from passing: "2000 " does not start with "200
  // ".
  expect(velquin::net::status_text(status).starts_with(std::to_string(status) + " "),
         "a status text starts with its code");
  // Checked in one direction only: a head may have the field and still give no range.
  if (const auto range = head.content_range()) {
    expect(head.has_content_range(), "a read range has its field");
    expect(head.content_range_total() == range->complete_length, "the head's total is its range's");
  }

  using velquin::ServerAnswer;
  // Classified once every line has been added; each case below then checks what its answer implies
  // about the status, the range and the offset.
  const ServerAnswer answer = velquin::classify_answer(head, offset);
  switch (answer) {
    case ServerAnswer::continuation:
      expect(status == 206 && offset > 0, "only a 206 to a range request continues a part file");
      expect(head.content_range() && head.content_range()->first == offset,
             "a continuation starts at the requested byte");
      expect(velquin::declared_file_length(head).has_value(), "a continuation names the file's length");
      break;
    case ServerAnswer::whole_file:
      expect(head.success(), "a whole file comes with a 2xx");
      // At offset 0 a 206 may still be the whole file; at any other offset it has to be a
      // continuation or a wrong range.
      expect(status != 206 || offset == 0, "a 206 to a range request is never the whole file");
      expect(status != 206 || velquin::declared_file_length(head).has_value(),
             "a whole file in a 206 names its length");
      break;
    case ServerAnswer::wrong_range:
      expect(status == 206, "only a 206 has a wrong range");
      break;
    case ServerAnswer::range_refused:
      expect(status == 416, "a refused range is a 416");
      break;
    case ServerAnswer::http_error:
      expect(!head.success() && status != 416, "an error is any other status");
      break;
  }
  return 0;
}
