// The ggml Whisper header check: damaged copies of a generated model are
// refused with their text by the byte check, the model validation and the
// loader, and whisper.cpp never sees them; the generated models and the
// layouts of the published Whisper models pass.
#include "catalog/ggml_header.h"

#include <fcntl.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#include "catalog/model_files.h"
#include "engine/model_choice.h"
#include "engine/whisper_runs.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;

// Expected when a length or an extent runs past the last byte, or when tensors are still owed at
// the end. The other text answers fields whose value is wrong in itself.
constexpr const char* kIncomplete = "O arquivo do modelo está incompleto.";
constexpr const char* kUnrecognised = "O arquivo não é um modelo Whisper reconhecível.";

// Where a generated model keeps its fields: the magic, eleven
// hyper-parameters, the mel filter block (80 bands of 201 floats), then the
// token table.
enum Field : std::size_t {
  // The magic fills bytes 0 to 3, so the first hyper-parameter starts at 4. The fields up to
  // kFilterBins are 32-bit and packed without padding, which makes each offset the previous one
  // plus 4.
  kVocab = 4,
  kAudioContext = 8,
  kAudioState = 12,
  kAudioHeads = 16,
  kAudioLayers = 20,
  kTextContext = 24,
  kTextState = 28,
  kTextHeads = 32,
  kTextLayers = 36,
  kMels = 40,
  kFileType = 44,
  kFilterBands = 48,
  kFilterBins = 52,
  // The filter floats start at byte 56 and take 80 * 201 * 4 = 64320 bytes, which puts the count
  // at 64376 and the first token's length at 64380. The sum holds for 80 mel bands only; a
  // 128-band file has its token table further on.
  kTokenCount = 56 + 80 * 201 * 4,
  kFirstTokenLength = kTokenCount + 4,
};
// Its first tensor record follows the token table; its last one holds the
// decoder's cross-attention key, 64 x 64 in f16.
constexpr std::string_view kFirstTensor = "encoder.positional_embedding";
// The damages that repeat or drop a whole record rely on this tensor being the last in the file.
constexpr std::string_view kLastTensor = "decoder.blocks.0.cross_attn.key.weight";
// The record's head takes 12 bytes, the two extents 8, the name 38 and the f16 data 8192, together
// 8250 bytes. A wrong size here would make the "tensor twice" and "last tensor missing" cases cut
// through the middle of a record.
constexpr std::size_t kLastRecordBytes = 12 + 2 * 4 + kLastTensor.size() + 64 * 64 * 2;

// The span only views the string, so the string has to live as long as the span is used. A
// temporary is fine as an argument of one call, since it lasts until the end of the full
// expression.
std::span<const std::uint8_t> bytes_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the bytes
  // are in the file before the next call opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes in little-endian order whatever the host's own is. Going through the unsigned type keeps
// the shifts well defined for negative values: -1 becomes ff ff ff ff and 3008 becomes c0 0b 00
// 00. The four bytes must already exist, since nothing is appended here.
void put_i32(std::string& bytes, std::size_t at, std::int32_t value) {
  const auto raw = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(raw >> (8 * i) & 0xff);
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast to unsigned char comes first because a plain char may be signed; a byte of 0xff
    // would otherwise widen to 0xffffffff and overwrite the higher bytes.
    value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

// The bytes of the generated "ok" model.
const std::string& good_model() {
  // Generated once and kept for the rest of the run, while the temporary folder goes as soon as
  // the bytes are read. Tests that damage the model work on a copy, because the others share this
  // string.
  static const std::string bytes = [] {
    testing::TempDir dir;
    return read_file(testing::make_whisper_model(dir.path() / "good.bin"));
  }();
  return bytes;
}

// Walks the token table from its count, stepping over a 4-byte length and the token's text each
// time: tokens of 2 and 5 bytes move the position by 6 and then 9. It trusts the table, so a
// damage has to call it before it changes or cuts those bytes.
std::size_t first_record(const std::string& bytes) {
  std::size_t at = kTokenCount + 4;
  for (std::uint32_t i = get_u32(bytes, kTokenCount); i > 0; --i) at += 4 + get_u32(bytes, at);
  return at;
}

using Damage = std::function<void(std::string&)>;

// The offset and value are captured by copy, because the closure is kept in the static table long
// after this call has returned.
Damage field(std::size_t at, std::int32_t value) {
  return [=](std::string& bytes) { put_i32(bytes, at, value); };
}
// Sets a field of the first tensor record: 0 dimensions, 4 name length,
// 8 type, 12 and 16 the extents, 20 the name.
Damage first_record_field(std::size_t at, std::int32_t value) {
  // The record's position is worked out when the damage is applied, not when the table is built,
  // so it comes from the bytes being damaged.
  return [=](std::string& bytes) { put_i32(bytes, first_record(bytes) + at, value); };
}
// Meant for sizes below the model's own, since resize would pad a longer one with zero bytes
// instead of cutting.
Damage cut_at(std::size_t size) {
  return [=](std::string& bytes) { bytes.resize(size); };
}
// The count must not exceed the string's size, as the subtraction is unsigned and would wrap round
// to a huge length.
Damage cut_from_end(std::size_t count) {
  return [=](std::string& bytes) { bytes.resize(bytes.size() - count); };
}

// The error is the exact text wanted from each of the checks the case goes through, so a case
// fails as well when it is refused for the wrong reason.
struct BadModel {
  const char* name;
  Damage damage;
  const char* error;
};

// Most cases change a single field of an otherwise whole model, so the refusal can be traced to
// that field. An ftype carries the quantization version in its thousands: 3008 is type 8 of
// version 3, while the published layouts further down use version 2, as in 2008.
const std::vector<BadModel>& bad_models() {
  static const std::vector<BadModel> cases = {
      // Values ggml or whisper.cpp would abort on or loop over.
      {"ftype 77", field(kFileType, 77), kUnrecognised},
      {"ftype ggml maps to no type", field(kFileType, 4), kUnrecognised},
      {"negative ftype", field(kFileType, -1), kUnrecognised},
      {"quantization newer than ggml's", field(kFileType, 3008), kUnrecognised},
      {"zero vocabulary", field(kVocab, 0), kUnrecognised},
      {"vocabulary of no Whisper", field(kVocab, 51867), kUnrecognised},
      {"audio context of no Whisper", field(kAudioContext, 3000), kUnrecognised},
      {"text context of no Whisper", field(kTextContext, 449), kUnrecognised},
      {"encoder wider than the decoder", field(kAudioState, 128), kUnrecognised},
      {"wider than large-v3",
       [](std::string& bytes) {
         // Both widths change together. With only one of them raised, the copy would be refused
         // for its unequal encoder and decoder, and the upper limit on the width would stay
         // untested.
         put_i32(bytes, kAudioState, 2048);
         put_i32(bytes, kTextState, 2048);
       },
       kUnrecognised},
      {"no attention heads", field(kAudioHeads, 0), kUnrecognised},
      {"heads that do not divide the width", field(kTextHeads, 3), kUnrecognised},
      {"n_text_layer 100000", field(kTextLayers, 100000), kUnrecognised},
      {"no encoder layers", field(kAudioLayers, 0), kUnrecognised},
      {"too many mels", field(kMels, 1000), kUnrecognised},
      {"filters for other bands than the model's", field(kFilterBands, 128), kUnrecognised},
      {"filters of 0x7fffffff bins", field(kFilterBins, 0x7fffffff), kUnrecognised},
      {"empty token table", field(kTokenCount, 0), kUnrecognised},
      {"negative token count", field(kTokenCount, -1), kUnrecognised},
      {"more tokens than the vocabulary", field(kTokenCount, 51866), kUnrecognised},
      {"tensor record of five dimensions", first_record_field(0, 5), kUnrecognised},
      {"tensor name of 0x7ffffff0 bytes", first_record_field(4, 0x7ffffff0), kUnrecognised},
      {"tensor type ggml does not know", first_record_field(8, 99), kUnrecognised},
      {"tensor type ggml no longer reads", first_record_field(8, 4), kUnrecognised},
      {"tensor stored in another type's size", first_record_field(8, GGML_TYPE_F16),
       kUnrecognised},
      {"tensor of the wrong shape", first_record_field(12, 65), kUnrecognised},
      {"tensor no Whisper has",
       [](std::string& bytes) { bytes[first_record(bytes) + 20] = 'x'; }, kUnrecognised},
      {"a tensor twice",
       [](std::string& bytes) { bytes += bytes.substr(bytes.size() - kLastRecordBytes); },
       kUnrecognised},
      {"a record head of garbage after the last tensor",
       [](std::string& bytes) { bytes += std::string(12, '\xff'); }, kUnrecognised},
      // Lengths that run past the end of the file.
      {"token length 0x7ffffff0", field(kFirstTokenLength, 0x7ffffff0), kIncomplete},
      {"empty file", cut_at(0), kIncomplete},
      {"cut inside the magic", cut_at(2), kIncomplete},
      {"cut right after the header", cut_at(kFilterBands), kIncomplete},
      {"cut inside the mel filters", cut_at(kFilterBins + 1000), kIncomplete},
      {"cut inside the token table",
       [](std::string& bytes) { bytes.resize(first_record(bytes) - 2); }, kIncomplete},
      {"cut inside a tensor record head",
       [](std::string& bytes) { bytes.resize(first_record(bytes) + 14); }, kIncomplete},
      {"cut in the tensor data", [](std::string& bytes) { bytes.resize(bytes.size() * 6 / 10); },
       kIncomplete},
      {"one byte short", cut_from_end(1), kIncomplete},
      {"last tensor missing", cut_from_end(kLastRecordBytes), kIncomplete},
  };
  return cases;
}

// Guards the offsets above: if the generator ever wrote its fields or tensors in another order,
// the damages would land on other bytes and could be refused for reasons the cases do not name.
TEST(GgmlHeader, TheGeneratedModelHasTheLayoutTheDamagesAimAt) {
  const std::string& bytes = good_model();
  // Has to hold before the substrings are taken, because substr throws when its start lies past
  // the end.
  ASSERT_GT(bytes.size(), first_record(bytes) + 20 + kFirstTensor.size());
  // The name of a tensor with two dimensions starts 20 bytes into its record, after three 4-byte
  // head fields and two 4-byte extents.
  EXPECT_EQ(bytes.substr(first_record(bytes) + 20, kFirstTensor.size()), kFirstTensor);
  EXPECT_EQ(bytes.substr(bytes.size() - kLastRecordBytes + 20, kLastTensor.size()), kLastTensor);
  // The 80 bands and 201 bins are built into kTokenCount, so another value here would move the
  // token table away from where the cases look for it.
  EXPECT_EQ(get_u32(bytes, kMels), 80u);
  EXPECT_EQ(get_u32(bytes, kFilterBins), 201u);
}

TEST(GgmlHeader, DamagedModelsAreRefusedBeforeWhisperSeesThem) {
  ::setenv("GGML_NO_BACKTRACE", "1", 1);
  testing::TempDir dir;
  int number = 0;
  for (const BadModel& c : bad_models()) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the damages from adding up.
    std::string bytes = good_model();
    c.damage(bytes);
    const Result<void> checked = check_ggml_whisper_bytes(bytes_of(bytes));
    // Stops the test when a damaged copy passes, so it is not handed on to the loader, where ggml
    // could abort the whole test program.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);

    // Numbered rather than named after the case, which gives each copy its own path and keeps
    // spaces and quotes out of it.
    const fs::path path = dir.path() / ("model-" + std::to_string(number++) + ".bin");
    write_file(path, bytes);
    EXPECT_EQ(validate_model_file(path).error(), c.error);
    // Opened after the validation, so only what is logged during the load counts. The load must
    // leave it empty.
    testing::LogCapture logs;
    const Result<LoadedWhisper> loaded = load_whisper_model(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_TRUE(logs.lines().empty()) << "whisper.cpp was asked for a context";
  }
}

TEST(GgmlHeader, EveryCutOffCopyIsIncomplete) {
  const std::string& bytes = good_model();
  std::vector<std::size_t> cuts;
  // Cuts at each byte up to 128, which covers the whole header, then at every 61st. As 61 is not a
  // multiple of 4, the cuts drift through all positions inside a 4-byte field. The extra 64 bytes
  // reach past the first tensor's 48 bytes of head, extents and name into its data.
  for (std::size_t at = 0; at < first_record(bytes) + 64; at += at < 128 ? 1 : 61) {
    cuts.push_back(at);
  }
  // Spreads at most about 500 cuts over the tensor records. The step cannot be zero, because the
  // token count alone sits at byte 64376, and 64376 / 499 is already 129.
  for (std::size_t at = first_record(bytes); at < bytes.size(); at += bytes.size() / 499) {
    cuts.push_back(at);
  }
  for (const std::size_t at : cuts) {
    // Takes a prefix of the shared bytes without copying them, so hundreds of cuts stay cheap.
    const Result<void> checked = check_ggml_whisper_bytes(bytes_of(bytes).first(at));
    ASSERT_FALSE(checked) << "cut at " << at;
    // Holds also for a cut that falls exactly between two records: each record left is whole, but
    // tensors are missing.
    ASSERT_EQ(checked.error(), kIncomplete) << "cut at " << at;
  }
}

TEST(GgmlHeader, GeneratedModelsPass) {
  testing::TempDir dir;
  for (const char* phrase : {"ok", "olá vírgula tudo bem ponto final", "prévia ao vivo",
                             "hmm ola ola tudo bem ponto de interrogação"}) {
    SCOPED_TRACE(phrase);
    const fs::path path =
        testing::make_whisper_model(dir.path() / "ggml-base.bin", {.phrase = phrase});
    EXPECT_TRUE(check_ggml_whisper_bytes(bytes_of(read_file(path))));
    const Result<void> validated = validate_model_file(path);
    EXPECT_TRUE(validated) << validated.error();
  }
  // whisper.cpp stops reading where less than a record head is left.
  std::string stray = good_model() + std::string(11, '\xff');
  // Eleven bytes are one short of the three 4-byte fields that open a record, so they are ignored.
  // The damaged case with twelve such bytes is read as a record and refused.
  EXPECT_TRUE(check_ggml_whisper_bytes(bytes_of(stray)));
}

// ---- the layouts of real models -------------------------------------------

struct Whisper {
  const char* name;
  std::int32_t n_vocab;
  // Serves as both the audio and the text state, and the heads below likewise count for both
  // halves. In the published rows the width is 64 times the heads, as in 384 / 6 and 1280 / 20.
  std::int32_t width;
  std::int32_t heads;
  std::int32_t audio_layers;
  std::int32_t text_layers;
  std::int32_t n_mels;
  std::int32_t ftype;
};

ggml_type weight_type_of(std::int32_t ftype) {
  // The remainder drops the quantization version, so 2008 and 8 both give Q5_0, while plain types
  // such as 1 pass through unchanged.
  switch (ftype % 1000) {
    case 0:
      return GGML_TYPE_F32;
    case 1:
      return GGML_TYPE_F16;
    case 7:
      return GGML_TYPE_Q8_0;
    case 8:
      return GGML_TYPE_Q5_0;
    case 9:
      return GGML_TYPE_Q5_1;
  }
  // Marks the test as failed but lets it run on, so a type still has to be returned below.
  ADD_FAILURE() << "no weight type for ftype " << ftype;
  return GGML_TYPE_F16;
}

struct TensorRecord {
  std::string name;
  std::vector<std::int64_t> ne;  // fastest dimension first
  ggml_type type;
};

// The tensors whisper.cpp asks for, in an order of this test's own: it reads
// them in any order.
std::vector<TensorRecord> tensors_of(const Whisper& m) {
  const std::int64_t d = m.width;
  const ggml_type w = weight_type_of(m.ftype);
  // Convolution kernels are not quantized: a q5_0 or q8_0 model keeps them in f16, and only an f32
  // model has them in f32.
  const ggml_type conv = w == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const ggml_type f32 = GGML_TYPE_F32;
  // The convolution biases are stored with two dimensions, {1, d}, unlike the biases of the blocks
  // below, which have one. The mel count appears only in the shape of the first convolution.
  std::vector<TensorRecord> out = {
      {"encoder.positional_embedding", {d, 1500}, f32},
      {"encoder.conv1.weight", {3, m.n_mels, d}, conv},
      {"encoder.conv1.bias", {1, d}, f32},
      {"encoder.conv2.weight", {3, d, d}, conv},
      {"encoder.conv2.bias", {1, d}, f32},
  };
  // Adds nine tensors. The prefix comes without a trailing dot because the layer norm joins it
  // with an underscore, as in "encoder.blocks.0.attn_ln.weight". The key has a weight but no bias,
  // as in Whisper itself.
  auto attention = [&](const std::string& p) {
    out.push_back({p + ".query.weight", {d, d}, w});
    out.push_back({p + ".query.bias", {d}, f32});
    out.push_back({p + ".key.weight", {d, d}, w});
    out.push_back({p + ".value.weight", {d, d}, w});
    out.push_back({p + ".value.bias", {d}, f32});
    out.push_back({p + ".out.weight", {d, d}, w});
    out.push_back({p + ".out.bias", {d}, f32});
    out.push_back({p + "_ln.weight", {d}, f32});
    out.push_back({p + "_ln.bias", {d}, f32});
  };
  // The prefix ends in a dot here. A block has 15 tensors, or 24 with cross-attention, so a whole
  // model has 11 + 15 * audio layers + 24 * text layers: 167 for the tiny one with its four and
  // four.
  auto block = [&](const std::string& p, bool cross) {
    attention(p + "attn");
    if (cross) attention(p + "cross_attn");
    out.push_back({p + "mlp.0.weight", {d, 4 * d}, w});
    out.push_back({p + "mlp.0.bias", {4 * d}, f32});
    out.push_back({p + "mlp.2.weight", {4 * d, d}, w});
    out.push_back({p + "mlp.2.bias", {d}, f32});
    out.push_back({p + "mlp_ln.weight", {d}, f32});
    out.push_back({p + "mlp_ln.bias", {d}, f32});
  };
  for (int i = 0; i < m.audio_layers; ++i) {
    block("encoder.blocks." + std::to_string(i) + ".", false);
  }
  out.push_back({"encoder.ln_post.weight", {d}, f32});
  out.push_back({"encoder.ln_post.bias", {d}, f32});
  out.push_back({"decoder.positional_embedding", {d, 448}, f32});
  out.push_back({"decoder.token_embedding.weight", {d, m.n_vocab}, w});
  for (int i = 0; i < m.text_layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
  out.push_back({"decoder.ln.weight", {d}, f32});
  out.push_back({"decoder.ln.bias", {d}, f32});
  return out;
}

// Writes the model's headers and leaves every data block a hole: a sparse
// file as long as the real model, holding no weights.
void write_layout(const fs::path& path, const Whisper& m) {
  std::string head;
  // Takes 64 bits so that sizes and extents can be passed as they are, then stores the low 32. The
  // bytes gather in head until the next flush.
  auto i32 = [&head](std::int64_t value) {
    const std::size_t at = head.size();
    head.resize(at + 4);
    put_i32(head, at, static_cast<std::int32_t>(value));
  };
  i32(0x67676d6c);
  // Must follow the order of the offsets at the top, from kVocab to kFileType, as the reader knows
  // the fields by position alone.
  for (std::int32_t value : {m.n_vocab, 1500, m.width, m.heads, m.audio_layers, 448, m.width,
                             m.heads, m.text_layers, m.n_mels, m.ftype}) {
    i32(value);
  }
  i32(m.n_mels);
  i32(201);

  // Truncating matters: bytes left from an older file at the same path would show through where
  // the holes are meant to read as zeros.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The offset has to be 64-bit, since the large-v3 layout in f16 is longer than 2 GiB.
  std::uint64_t at = 0;
  // Writes the gathered bytes at the tracked offset and moves it past them. A caller that then
  // adds to the offset leaves a gap, which the file system reads back as zeros.
  auto flush = [&] {
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(head.size()));
    at += head.size();
    head.clear();
  };
  flush();
  at += std::uint64_t{201} * 4 * static_cast<std::uint64_t>(m.n_mels);  // filters: a hole
  // Fewer tokens than any vocabulary used here, which is accepted; the damaged cases refuse an
  // empty table and one longer than the vocabulary. The table stays in head and goes out with the
  // first tensor record.
  constexpr int kTokens = 50257;
  i32(kTokens);
  for (int i = 0; i < kTokens; ++i) {
    const std::string token = "t" + std::to_string(i);
    i32(static_cast<std::int64_t>(token.size()));
    head += token;
  }
  for (const TensorRecord& t : tensors_of(m)) {
    i32(static_cast<std::int64_t>(t.ne.size()));
    i32(static_cast<std::int64_t>(t.name.size()));
    i32(t.type);
    // Quantized types store blocks of 32 elements, so a size comes from whole rows and not from
    // single elements: a q8_0 row of 64 is two blocks of 34 bytes, 68 in all. The other extents
    // then multiply the row.
    std::uint64_t bytes = ggml_row_size(t.type, t.ne[0]);
    for (std::size_t i = 0; i < t.ne.size(); ++i) {
      i32(t.ne[i]);
      if (i > 0) bytes *= static_cast<std::uint64_t>(t.ne[i]);
    }
    head += t.name;
    flush();
    at += bytes;  // the weights: a hole
  }
  // The last tensor's data is a hole too, and nothing is written after it. Without setting the
  // length the file would end right after that tensor's name.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(at)), 0);
  ::close(fd);
}

TEST(GgmlHeader, PublishedWhisperLayoutsPass) {
  // The rows cover each vocabulary size, both mel counts, and decoders much shorter than their
  // encoders. The quantized and f32 rows change the size of nearly every weight.
  const Whisper models[] = {
      {"tiny", 51865, 384, 6, 4, 4, 80, 1},
      {"tiny.en", 51864, 384, 6, 4, 4, 80, 1},
      {"base", 51865, 512, 8, 6, 6, 80, 1},
      {"base.en", 51864, 512, 8, 6, 6, 80, 1},
      {"small", 51865, 768, 12, 12, 12, 80, 1},
      {"small.en", 51864, 768, 12, 12, 12, 80, 1},
      {"medium", 51865, 1024, 16, 24, 24, 80, 1},
      {"medium.en", 51864, 1024, 16, 24, 24, 80, 1},
      {"large-v3", 51866, 1280, 20, 32, 32, 128, 1},
      {"large-v3-turbo", 51866, 1280, 20, 32, 4, 128, 1},
      {"distil-large-v3", 51866, 1280, 20, 32, 2, 128, 1},
      {"large-v3-turbo q5_0", 51866, 1280, 20, 32, 4, 128, 2008},
      {"large-v3-turbo q8_0", 51866, 1280, 20, 32, 4, 128, 2007},
      {"small q5_1", 51865, 768, 12, 12, 12, 80, 2009},
      {"base.en f32", 51864, 512, 8, 6, 6, 80, 0},
  };
  testing::TempDir dir;
  for (const Whisper& m : models) {
    SCOPED_TRACE(m.name);
    const fs::path path = dir.path() / (std::string("ggml-") + m.name + ".bin");
    write_layout(path, m);
    const Result<void> validated = validate_model_file(path);
    EXPECT_TRUE(validated) << validated.error();
    // The same file a byte short lacks part of its last tensor.
    fs::resize_file(path, fs::file_size(path) - 1);
    EXPECT_EQ(validate_model_file(path).error(), kIncomplete);
    fs::remove(path);
  }
}

// Ties the list of tensors to whisper.cpp itself. The layouts test above compares the check with
// names and shapes written down here, while a real load fails if one of them is not what
// whisper.cpp expects.
TEST(GgmlHeader, WhisperLoadsTheLayoutsTheseTestsWrite) {
  // Narrow models, so the weights (zeros from the holes) load quickly.
  const Whisper models[] = {
      {"two by three layers, q8_0", 51865, 64, 2, 2, 3, 80, 2007},
      {"128 mels, f32", 51866, 64, 1, 1, 2, 128, 0},
  };
  testing::TempDir dir;
  for (const Whisper& m : models) {
    SCOPED_TRACE(m.name);
    const fs::path path = dir.path() / (std::string(m.name) + ".bin");
    write_layout(path, m);
    EXPECT_TRUE(check_ggml_whisper_file(path));
    const Result<LoadedWhisper> loaded = load_whisper_model(path);
    EXPECT_TRUE(loaded) << loaded.error();
  }
}

}  // namespace
}  // namespace velquin
