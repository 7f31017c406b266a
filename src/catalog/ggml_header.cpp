#include "catalog/ggml_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/file_descriptor.h"

namespace velquin {

namespace {

// whisper.cpp places its special tokens by the vocabulary size: 51864 is the
// English-only layout, 51865 the multilingual one, 51866 large-v3's with one
// more language. Other sizes put special tokens outside the table or name
// languages whisper.cpp does not know.
constexpr std::int32_t kMinTokens = 51864;
constexpr std::int32_t kMaxTokens = 51866;
// Thirty seconds of audio and the decoder's 448 positions: fixed by the
// architecture, the same in every Whisper.
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kTextContext = 448;
// No Whisper is wider or deeper than large-v3. Narrower and shallower models
// run too (the test models are 64 wide with one layer of each kind).
constexpr std::int32_t kMaxWidth = 1280;
constexpr std::int32_t kMaxHeads = 20;
constexpr std::int32_t kMaxLayers = 32;
// The spectrum bins of whisper.cpp's fixed FFT; the mel filters are read
// with this stride.
constexpr std::int32_t kFftBins = WHISPER_N_FFT / 2 + 1;
// Every tensor record starts with its dimension count, name length and type.
constexpr std::uint64_t kRecordHeadBytes = 12;

struct HyperParams {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  std::int32_t ftype = 0;
};

Error incomplete() { return make_error(kIncompleteModelFile); }
Error unrecognised() { return make_error(kUnrecognisedModelFile); }

// A model file's bytes by position.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `into` with the bytes at `offset`; false when they are not all
  // there.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

class SpanSource final : public Source {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    if (offset > bytes_.size() || into.size() > bytes_.size() - offset) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads through one page-sized window: the token table's many small reads
// share a read, and each tensor record costs about one.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    if (offset > size_ || into.size() > size_ - offset) return false;
    while (!into.empty()) {
      if (offset < window_start_ || offset >= window_start_ + window_length_) {
        if (!fill(offset)) return false;
      }
      const std::size_t from = static_cast<std::size_t>(offset - window_start_);
      const std::size_t count = std::min(into.size(), window_length_ - from);
      std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(from), count, into.begin());
      into = into.subspan(count);
      offset += count;
    }
    return true;
  }

 private:
  bool fill(std::uint64_t offset) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), size_ - offset));
    std::size_t got = 0;
    while (got < wanted) {
      const ssize_t n =
          ::pread(fd_, window_.data() + got, wanted - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the file shrank, or cannot be read from here on
      got += static_cast<std::size_t>(n);
    }
    window_start_ = offset;
    window_length_ = got;
    return got > 0;
  }

  int fd_;
  std::uint64_t size_;
  std::array<std::uint8_t, 4096> window_{};
  std::uint64_t window_start_ = 0;
  std::size_t window_length_ = 0;
};

// Little-endian fields in file order.
class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}

  std::uint64_t left() const { return source_.size() - at_; }

  bool u32(std::uint32_t& value) {
    std::array<std::uint8_t, 4> b;
    if (!source_.read(at_, b)) return false;
    at_ += b.size();
    value = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
            std::uint32_t{b[3]} << 24;
    return true;
  }
  bool i32(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!u32(raw)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
  }
  bool text(std::string& value, std::size_t length) {
    value.resize(length);
    if (!source_.read(at_, {reinterpret_cast<std::uint8_t*>(value.data()), length})) return false;
    at_ += length;
    return true;
  }
  bool skip(std::uint64_t count) {
    if (count > left()) return false;
    at_ += count;
    return true;
  }

 private:
  Source& source_;
  std::uint64_t at_ = 0;
};

// The file types ggml_ftype_to_ggml_type knows, with their weight types; that
// function aborts the process for any other value.
constexpr std::pair<int, ggml_type> kWeightTypes[] = {
    {GGML_FTYPE_ALL_F32, GGML_TYPE_F32},         {GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F16},
    {GGML_FTYPE_MOSTLY_BF16, GGML_TYPE_BF16},    {GGML_FTYPE_MOSTLY_Q4_0, GGML_TYPE_Q4_0},
    {GGML_FTYPE_MOSTLY_Q4_1, GGML_TYPE_Q4_1},    {GGML_FTYPE_MOSTLY_Q1_0, GGML_TYPE_Q1_0},
    {GGML_FTYPE_MOSTLY_Q5_0, GGML_TYPE_Q5_0},    {GGML_FTYPE_MOSTLY_Q5_1, GGML_TYPE_Q5_1},
    {GGML_FTYPE_MOSTLY_Q8_0, GGML_TYPE_Q8_0},    {GGML_FTYPE_MOSTLY_MXFP4, GGML_TYPE_MXFP4},
    {GGML_FTYPE_MOSTLY_NVFP4, GGML_TYPE_NVFP4},  {GGML_FTYPE_MOSTLY_Q2_K, GGML_TYPE_Q2_K},
    {GGML_FTYPE_MOSTLY_Q3_K, GGML_TYPE_Q3_K},    {GGML_FTYPE_MOSTLY_Q4_K, GGML_TYPE_Q4_K},
    {GGML_FTYPE_MOSTLY_Q5_K, GGML_TYPE_Q5_K},    {GGML_FTYPE_MOSTLY_Q6_K, GGML_TYPE_Q6_K},
    {GGML_FTYPE_MOSTLY_IQ2_XXS, GGML_TYPE_IQ2_XXS}, {GGML_FTYPE_MOSTLY_IQ2_XS, GGML_TYPE_IQ2_XS},
    {GGML_FTYPE_MOSTLY_IQ3_XXS, GGML_TYPE_IQ3_XXS}, {GGML_FTYPE_MOSTLY_IQ1_S, GGML_TYPE_IQ1_S},
    {GGML_FTYPE_MOSTLY_IQ1_M, GGML_TYPE_IQ1_M},  {GGML_FTYPE_MOSTLY_IQ4_NL, GGML_TYPE_IQ4_NL},
    {GGML_FTYPE_MOSTLY_IQ4_XS, GGML_TYPE_IQ4_XS}, {GGML_FTYPE_MOSTLY_IQ3_S, GGML_TYPE_IQ3_S},
    {GGML_FTYPE_MOSTLY_IQ2_S, GGML_TYPE_IQ2_S},
};

// The weight type of a file type. Its thousands carry the quantization
// format's version, which must not be newer than this ggml's.
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  if (ftype < 0 || ftype / GGML_QNT_VERSION_FACTOR > GGML_QNT_VERSION) return std::nullopt;
  for (const auto& [file_type, weights] : kWeightTypes) {
    if (ftype % GGML_QNT_VERSION_FACTOR == file_type) return weights;
  }
  return std::nullopt;
}

bool within(std::int32_t value, std::int32_t lowest, std::int32_t highest) {
  return value >= lowest && value <= highest;
}

// The weight type, when the hyper-parameters describe a Whisper that
// whisper.cpp can build and run.
std::optional<ggml_type> runnable(const HyperParams& h) {
  const bool vocabulary = within(h.n_vocab, kMinTokens, kMaxTokens);
  const bool contexts = h.n_audio_ctx == kAudioContext && h.n_text_ctx == kTextContext;
  // One width for encoder and decoder: the cross attention joins them.
  const bool width = within(h.n_audio_state, 1, kMaxWidth) && h.n_text_state == h.n_audio_state;
  // The heads split the width evenly.
  const bool heads = within(h.n_audio_head, 1, kMaxHeads) && within(h.n_text_head, 1, kMaxHeads) &&
                     h.n_audio_state % h.n_audio_head == 0 && h.n_text_state % h.n_text_head == 0;
  const bool layers =
      within(h.n_audio_layer, 1, kMaxLayers) && within(h.n_text_layer, 1, kMaxLayers);
  const bool mels = h.n_mels == 80 || h.n_mels == 128;
  if (!(vocabulary && contexts && width && heads && layers && mels)) return std::nullopt;
  const std::optional<ggml_type> weights = weight_type(h.ftype);
  // ggml stores quantized weights in blocks and needs whole blocks per row.
  if (!weights || h.n_audio_state % ggml_blck_size(*weights) != 0) return std::nullopt;
  return weights;
}

struct ExpectedTensor {
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  ggml_type type = GGML_TYPE_F32;
  bool seen = false;
};

using ExpectedTensors = std::unordered_map<std::string, ExpectedTensor>;

// The tensors whisper.cpp's loader creates for these hyper-parameters, by
// name, with ggml's dimension order (fastest first).
ExpectedTensors expected_tensors(const HyperParams& h, ggml_type weights) {
  const std::int64_t d = h.n_audio_state;
  const ggml_type conv = weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ExpectedTensors tensors;
  auto add = [&tensors](std::string name, ggml_type type, std::int64_t ne0, std::int64_t ne1 = 1,
                        std::int64_t ne2 = 1) {
    tensors.emplace(std::move(name), ExpectedTensor{{ne0, ne1, ne2, 1}, type});
  };
  // The parts of one attention block, as "<prefix>attn" names them.
  auto attention = [&](const std::string& prefix) {
    for (const char* part : {"query", "value", "out"}) {
      add(prefix + "." + part + ".weight", weights, d, d);
      add(prefix + "." + part + ".bias", GGML_TYPE_F32, d);
    }
    add(prefix + ".key.weight", weights, d, d);
    add(prefix + "_ln.weight", GGML_TYPE_F32, d);
    add(prefix + "_ln.bias", GGML_TYPE_F32, d);
  };
  auto block = [&](const std::string& prefix) {
    add(prefix + "mlp_ln.weight", GGML_TYPE_F32, d);
    add(prefix + "mlp_ln.bias", GGML_TYPE_F32, d);
    add(prefix + "mlp.0.weight", weights, d, 4 * d);
    add(prefix + "mlp.0.bias", GGML_TYPE_F32, 4 * d);
    add(prefix + "mlp.2.weight", weights, 4 * d, d);
    add(prefix + "mlp.2.bias", GGML_TYPE_F32, d);
    attention(prefix + "attn");
  };

  add("encoder.positional_embedding", GGML_TYPE_F32, d, h.n_audio_ctx);
  add("encoder.conv1.weight", conv, 3, h.n_mels, d);
  add("encoder.conv1.bias", GGML_TYPE_F32, 1, d);
  add("encoder.conv2.weight", conv, 3, d, d);
  add("encoder.conv2.bias", GGML_TYPE_F32, 1, d);
  add("encoder.ln_post.weight", GGML_TYPE_F32, d);
  add("encoder.ln_post.bias", GGML_TYPE_F32, d);
  for (int i = 0; i < h.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".");

  add("decoder.positional_embedding", GGML_TYPE_F32, d, h.n_text_ctx);
  add("decoder.token_embedding.weight", weights, d, h.n_vocab);
  add("decoder.ln.weight", GGML_TYPE_F32, d);
  add("decoder.ln.bias", GGML_TYPE_F32, d);
  for (int i = 0; i < h.n_text_layer; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    block(prefix);
    attention(prefix + "cross_attn");
  }
  return tensors;
}

// What ggml_nbytes gives for the tensor; its rows hold whole blocks here.
std::uint64_t data_bytes(const ExpectedTensor& tensor) {
  const auto block = static_cast<std::uint64_t>(ggml_blck_size(tensor.type));
  std::uint64_t bytes =
      ggml_type_size(tensor.type) * (static_cast<std::uint64_t>(tensor.ne[0]) / block);
  for (std::size_t i = 1; i < tensor.ne.size(); ++i) {
    bytes *= static_cast<std::uint64_t>(tensor.ne[i]);
  }
  return bytes;
}

Result<void> read_mel_filters(Reader& in, const HyperParams& h) {
  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!in.i32(n_mel) || !in.i32(n_fft)) return incomplete();
  // The spectrogram is computed with the filter block's sizes and fed to a
  // convolution made for n_mels bands.
  if (n_mel != h.n_mels || n_fft != kFftBins) return unrecognised();
  if (!in.skip(std::uint64_t{sizeof(float)} * kFftBins * static_cast<std::uint64_t>(n_mel))) {
    return incomplete();
  }
  return ok_result();
}

// The token texts; whisper.cpp names the tokens past the table itself.
Result<void> read_tokens(Reader& in, const HyperParams& h) {
  std::int32_t count = 0;
  if (!in.i32(count)) return incomplete();
  // Without texts every token would be one of whisper.cpp's placeholders.
  if (count < 1 || count > h.n_vocab) return unrecognised();
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!in.u32(length) || !in.skip(length)) return incomplete();
  }
  return ok_result();
}

// One pass over the tensor records, as whisper.cpp's loader makes it, until
// fewer bytes are left than a record head.
Result<void> read_tensors(Reader& in, ExpectedTensors tensors) {
  std::size_t longest_name = 0;
  for (const auto& [name, tensor] : tensors) longest_name = std::max(longest_name, name.size());
  std::size_t missing = tensors.size();
  std::string name;
  while (in.left() >= kRecordHeadBytes) {
    std::int32_t n_dims = 0;
    std::int32_t name_length = 0;
    std::int32_t stored_type = 0;
    if (!in.i32(n_dims) || !in.i32(name_length) || !in.i32(stored_type)) return incomplete();
    if (!within(n_dims, 1, 4) || !within(name_length, 1, static_cast<std::int32_t>(longest_name)) ||
        !within(stored_type, 0, GGML_TYPE_COUNT - 1)) {
      return unrecognised();
    }
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t i = 0; i < n_dims; ++i) {
      std::int32_t extent = 0;
      if (!in.i32(extent)) return incomplete();
      ne[static_cast<std::size_t>(i)] = extent;
    }
    if (!in.text(name, static_cast<std::size_t>(name_length))) return incomplete();

    const auto found = tensors.find(name);
    if (found == tensors.end() || found->second.seen || found->second.ne != ne) {
      return unrecognised();
    }
    ExpectedTensor& tensor = found->second;
    // whisper.cpp checks the stored type only by the bytes it implies, and
    // then reads as many bytes as the tensor it made holds.
    const auto elements = static_cast<std::uint64_t>(ne[0] * ne[1] * ne[2] * ne[3]);
    const std::uint64_t stored_bytes = elements *
                                       ggml_type_size(static_cast<ggml_type>(stored_type)) /
                                       static_cast<std::uint64_t>(ggml_blck_size(tensor.type));
    const std::uint64_t bytes = data_bytes(tensor);
    if (stored_bytes != bytes) return unrecognised();
    if (!in.skip(bytes)) return incomplete();
    tensor.seen = true;
    --missing;
  }
  if (missing != 0) return incomplete();
  return ok_result();
}

Result<void> check_ggml_whisper(Source& source) {
  Reader in(source);
  std::uint32_t magic = 0;
  if (!in.u32(magic)) return incomplete();
  if (magic != GGML_FILE_MAGIC) return unrecognised();

  HyperParams h;
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                              &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state, &h.n_text_head,
                              &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!in.i32(*field)) return incomplete();
  }
  const std::optional<ggml_type> weights = runnable(h);
  if (!weights) return unrecognised();

  if (Result<void> filters = read_mel_filters(in, h); !filters) return filters;
  if (Result<void> tokens = read_tokens(in, h); !tokens) return tokens;
  return read_tensors(in, expected_tensors(h, *weights));
}

}  // namespace

Result<void> check_ggml_whisper_bytes(std::span<const std::uint8_t> bytes) {
  SpanSource source(bytes);
  return check_ggml_whisper(source);
}

Result<void> check_ggml_whisper_file(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return make_error("Não foi possível ler o modelo: " + std::string(std::strerror(errno)));
  }
  struct stat info {};
  // A directory opens too, but holds no model.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return incomplete();
  FileSource source(file.get(), static_cast<std::uint64_t>(info.st_size));
  return check_ggml_whisper(source);
}

}  // namespace velquin
