// The strict JSON reader against nlohmann's own: whatever it accepts the
// plain parser reads to the same value; what it refuses and the plain parser
// reads has a byte-order mark, a NUL byte or a key given twice; an accepted
// value written out reads again as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "util/json_strict.h"

using velquin::fuzz::expect;
using velquin::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velquin::fuzz::text_of(data, size);
  const auto strict = velquin::json::parse_strict(text);
  const Json plain = Json::parse(text.begin(), text.end(), nullptr, false);

  if (strict) {
    expect(!text.starts_with("\xEF\xBB\xBF"), "a byte-order mark is refused");
    expect(text.find('\0') == std::string_view::npos, "a NUL byte is refused");
    expect(!plain.is_discarded(), "accepted text is JSON");
    expect(*strict == plain, "accepted text reads as the plain parser reads it");
    const auto again = velquin::json::parse_strict(strict->dump());
    expect(again.ok() && *again == *strict, "an accepted value written out reads as itself");
    (void)velquin::json::describe(*strict);
    return 0;
  }
  expect(!strict.error().empty(), "refused text has a reason");
  const bool plain_refusal = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
  if (!plain.is_discarded() && !plain_refusal) {
    expect(strict.error().starts_with("duplicate field `"),
           "JSON the plain parser reads is refused only for a key given twice");
  }
  return 0;
}
