// The check a Whisper model file passes before whisper.cpp sees it, over any
// bytes: the check over bytes and the same check over a file of those bytes
// agree, also for the bytes at the head of a file long enough to hold a model
// (the rest a hole of zeros, which reads as empty tokens and tensor records,
// so the reader gets past its header). What passes starts with the ggml magic
// and is longer than the shortest model.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "catalog/ggml_header.h"
#include "catalog/model_files.h"
#include "engine/model_choice.h"
#include "fuzz_check.h"

namespace {

using velquin::Result;
using velquin::fuzz::expect;

constexpr std::size_t kModelMinimumBytes = 1048576;  // this size and less is refused

void expect_same(const Result<void>& a, const Result<void>& b, const char* property) {
  expect(a.ok() == b.ok() && (a.ok() || a.error() == b.error()), property);
}

// All zeros between runs.
std::vector<std::uint8_t>& padded_bytes() {
  static std::vector<std::uint8_t> bytes;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto path = velquin::fuzz::write_scratch("ggml-fuzz.bin", velquin::fuzz::text_of(data, size));
  expect_same(velquin::check_ggml_whisper_bytes(bytes), velquin::check_ggml_whisper_file(path),
              "the check over bytes and over a file of them agree");
  if (size <= kModelMinimumBytes) {
    expect(!velquin::validate_model_file(path).ok(), "a short file is never a model");
  }

  const std::size_t padded_size = kModelMinimumBytes + 1 + size;
  std::vector<std::uint8_t>& padded = padded_bytes();
  if (padded.size() < padded_size) padded.resize(padded_size);
  if (size > 0) std::memcpy(padded.data(), data, size);
  expect(::truncate(path.c_str(), static_cast<off_t>(padded_size)) == 0,
         "the scratch file can be extended");
  const auto checked = velquin::validate_model_file(path);
  expect_same(velquin::check_ggml_whisper_bytes({padded.data(), padded_size}), checked,
              "a long file is checked as its bytes are");
  if (checked) {
    expect(size >= 4 && std::memcmp(data, "lmgg", 4) == 0, "a model starts with the ggml magic");
  }
  if (size > 0) std::memset(padded.data(), 0, size);
  return 0;
}
