// The settings file as start-up reads it: any text gives a record or a
// reason, and a record it gives, written out again (as the file and as the
// pages' compact form) and read back, is the same record.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "settings/config.h"

using velquin::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = velquin::config_from_text(velquin::fuzz::text_of(data, size));
  if (!config) {
    expect(!config.error().empty(), "a refused file has a reason");
    return 0;
  }
  for (const std::string& text :
       {velquin::config_file_text(*config), velquin::config_compact_text(*config)}) {
    const auto again = velquin::config_from_text(text);
    expect(again.ok(), "a written record reads again");
    expect(*again == *config, "a written record reads as the same record");
  }
  return 0;
}
