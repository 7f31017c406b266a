// vocab.txt over any bytes: a read either fails with one of its config
// messages or gives a non-empty list no longer than the bound; the read over
// bytes and over a file of them agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "recognizer/vocabulary.h"

using velquin::fuzz::expect;

namespace {

// Small enough that a run allocates little, large enough for every id a
// short input can hold to matter.
constexpr std::size_t kFuzzBound = std::size_t{1} << 16;

bool is_load_message(const std::string& detail) {
  return detail.starts_with("Invalid token ID in vocab: ") || detail == "TDT vocabulary is empty" ||
         detail.starts_with("Failed to read vocab file: ") ||
         detail.starts_with("Failed to open vocab file: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velquin::fuzz::text_of(data, size);
  const auto parsed = velquin::parse_vocabulary(bytes, kFuzzBound);
  const auto read = velquin::read_vocabulary(velquin::fuzz::write_scratch("vocab.txt", bytes), kFuzzBound);
  expect(parsed.ok() == read.ok(), "the read over bytes and over a file agree");
  if (!parsed) {
    expect(parsed.error().kind == velquin::RecognizerErrorKind::config, "a bad vocabulary is a config error");
    expect(is_load_message(parsed.error().detail), "a bad vocabulary says why with a load message");
    expect(read.error().detail == parsed.error().detail, "both reads give the same reason");
    return 0;
  }
  expect(!parsed->empty() && parsed->size() <= kFuzzBound, "a vocabulary is non-empty and bounded");
  expect(*parsed == *read, "both reads give the same vocabulary");
  return 0;
}
