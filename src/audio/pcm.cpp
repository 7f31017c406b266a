/*
 * Turns raw hardware buffers into mono floats, loudness into the bars of the level meter, and mono
 * sound into 16 kHz sound. The resampler picks one mode from the input rate: nothing, copy, block
 * means for multiples of 16000, or a windowed sinc for the rest. append moves each output that can
 * no longer change into done_ and keeps in pending_ just the input later outputs need. result and
 * latest add a provisional tail without changing any state, so they can be called while input
 * still arrives; take adds it for good and resets the resampler.
 */
#include "audio/pcm.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

namespace velquin::audio {

namespace {

enum class SampleKind { f32, s16, s24, s32, none };

// Follows the rules of accepted_bytes_per_sample, so a format that passed there finds its decoder
// here.
SampleKind kind_of(const SampleLayout& layout) {
  if (layout.is_big_endian) return SampleKind::none;
  if (layout.is_float) {
    return layout.bytes_per_sample == 4 ? SampleKind::f32 : SampleKind::none;
  }
  if (!layout.is_signed || !layout.is_packed) return SampleKind::none;
  if (layout.bits_per_channel == 16 && layout.bytes_per_sample == 2) return SampleKind::s16;
  if (layout.bits_per_channel == 24 && layout.bytes_per_sample == 3) return SampleKind::s24;
  if (layout.bits_per_channel == 32 && layout.bytes_per_sample == 4) return SampleKind::s32;
  return SampleKind::none;
}

// Reads one little-endian sample and scales integers by their full range, so 16-bit -32768 becomes
// -1 and 16384 becomes 0.5. The kind is a template argument, which keeps the choice out of the
// per-sample loop.
template <SampleKind kKind>
inline float decode(const std::uint8_t* p) {
  if constexpr (kKind == SampleKind::f32) {
    float value;
    // Copied rather than read through a float pointer, since the bytes need not be aligned.
    std::memcpy(&value, p, 4);
    return value;
  } else if constexpr (kKind == SampleKind::s16) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    return static_cast<float>(value) * 0x1p-15f;
  } else if constexpr (kKind == SampleKind::s24) {
    // Shifting into the top of a 32-bit word and back sign-extends.
    const auto word = static_cast<std::uint32_t>(p[0] << 8 | p[1] << 16) | static_cast<std::uint32_t>(p[2]) << 24;
    // Bytes 00 00 C0 make the word C0000000; shifted back it is -4194304, and times 2^-23 that is
    // -0.5.
    return static_cast<float>(static_cast<std::int32_t>(word) >> 8) * 0x1p-23f;
  } else if constexpr (kKind == SampleKind::s32) {
    std::int32_t value;
    std::memcpy(&value, p, 4);
    // A float holds 24 significant bits, so the largest 32-bit value rounds up to exactly 1.0.
    return static_cast<float>(value) * 0x1p-31f;
  } else {
    (void)p;
    return 0.0f;
  }
}

// Adds to what mono already holds, so several buffers, one per channel for instance, build up one
// sum. mix_down zeroes mono before the first call and divides after the last.
template <SampleKind kKind>
void add_buffer(const std::uint8_t* data, std::size_t frames, std::uint32_t channels, std::size_t stride,
                std::uint32_t bytes_per_sample, float* mono) {
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* frame = data + f * stride;
    float sum = mono[f];
    for (std::uint32_t c = 0; c < channels; ++c) sum += decode<kKind>(frame + c * bytes_per_sample);
    mono[f] = sum;
  }
}

// Shortest decimal that reads back as the same float, as a double, so the
// JSON writer prints 0.08 rather than 0.07999999821186066.
double shortest(float value) {
  char text[32];
  // One byte is held back for the terminator that strtod needs, because to_chars writes none.
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(text, nullptr);
}

constexpr double kPi = 3.141592653589793;
constexpr int kTaps = 32;
// Base b is the input sample at or just before the output's position. With 15 taps before it and
// 16 after, the 32 taps lie evenly around a position between b and b + 1.
constexpr int kTapsBefore = 15;  // taps b-15 ... b+16 around base b
// More phases than this and the tables stop paying for themselves.
constexpr std::uint64_t kMaxPhases = 1024;

// One tap's weight at distance x = p - j, exactly as the formula states it.
inline double tap_weight(double x, double cutoff) {
  const double t = x * kPi;
  const double ct = cutoff * t;
  // Close to the centre sin(ct) / ct would be 0 / 0, so its limit of 1 is used, leaving the
  // cutoff.
  const double kernel = std::abs(ct) < 1e-10 ? cutoff : cutoff * std::sin(ct) / ct;
  // A raised cosine over 16 samples to each side: 1 at x = 0, 0.5 at x = 8 and 0 at x = 16, so the
  // outermost taps fade out instead of being cut off.
  const double window = 0.5 + 0.5 * std::cos(t * 0.0625);
  return window * kernel;
}

// d(tap_weight)/dx.
double tap_slope(double x, double cutoff) {
  // The product rule on window times kernel, worked out in t; the factor kPi at the end turns it
  // into a slope in x. Kernel and window must stay the same as in tap_weight, or the tables'
  // correction would no longer fit their weights.
  const double t = x * kPi;
  const double u = cutoff * t;
  const double kernel = std::abs(u) < 1e-10 ? cutoff : cutoff * std::sin(u) / u;
  const double window = 0.5 + 0.5 * std::cos(t * 0.0625);
  // The derivative of 0.5 * cos(t / 16): the half and the sixteenth give the 32.
  const double window_slope = -std::sin(t * 0.0625) / 32.0;
  // kernel = sin(c t) / t; near t = 0 its slope is -c^3 t / 3.
  const double kernel_slope = std::abs(u) < 1e-4 ? -cutoff * cutoff * cutoff * t / 3.0
                                                 : (cutoff * std::cos(u) * t - std::sin(u)) / (t * t);
  return kPi * (window_slope * kernel + window * kernel_slope);
}

// The largest magnitude in `samples`, at least `peak`; a NaN sample compares
// false and is skipped. Eight running maxima, so that each comparison waits
// for the one eight samples back rather than the one before.
float magnitude_peak(std::span<const float> samples, float peak) {
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes];
  // Each lane starts at the old peak, so the result never falls below it, even for an empty span.
  std::fill(std::begin(lanes), std::end(lanes), peak);
  const float* x = samples.data();
  // 21 samples give 16 here; the other 5 go through the single loop below into lane 0.
  const std::size_t whole = samples.size() / kLanes * kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const float magnitude = std::abs(x[i + lane]);
      lanes[lane] = magnitude > lanes[lane] ? magnitude : lanes[lane];
    }
  }
  for (std::size_t i = whole; i < samples.size(); ++i) {
    const float magnitude = std::abs(x[i]);
    lanes[0] = magnitude > lanes[0] ? magnitude : lanes[0];
  }
  for (const float lane : lanes) peak = lane > peak ? lane : peak;
  return peak;
}

// Appends the means of `blocks` whole blocks of `in` to `out`, a few thousand
// at a time so the room made for them is still in the cache when written.
// kBlock is the block size when known at compile time (the common 32 and
// 48 kHz), 0 to use `block`.
template <std::uint32_t kBlock>
void append_block_means(const float* in, std::size_t blocks, std::uint32_t block, float scale,
                        std::vector<float>& out) {
  // With kBlock given the inner loop has a constant length the compiler can unroll.
  const std::uint32_t size = kBlock != 0 ? kBlock : block;
  constexpr std::size_t kChunk = 4096;
  for (std::size_t done = 0; done < blocks;) {
    const std::size_t count = std::min(kChunk, blocks - done);
    const std::size_t first = out.size();
    out.resize(first + count);
    float* o = out.data() + first;
    for (std::size_t b = 0; b < count; ++b) {
      const float* x = in + (done + b) * size;
      float total = 0;
      // Adds in input order from zero, as the code in append that finishes an open block does, so
      // a mean does not depend on how the input was cut into calls.
      for (std::uint32_t i = 0; i < size; ++i) total += x[i];
      o[b] = total * scale;
    }
    done += count;
  }
}

}  // namespace

// Goes over the buffers twice: first for the number of frames they share, then to add up their
// channels. mono is emptied first, so a return of 0 leaves no old samples in it.
std::size_t mix_down(const platform::AudioBufferList& list, const SampleLayout& layout,
                     std::vector<float>& mono) {
  mono.clear();
  if (list.mNumberBuffers == 0 || !list.mBuffers) return 0;
  const std::uint32_t width = layout.bytes_per_sample;
  if (width == 0) return 0;

  // The maximum means that no usable buffer has been found yet.
  std::size_t frames = std::numeric_limits<std::size_t>::max();
  for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
    const platform::AudioBuffer& buffer = list.mBuffers[b];
    if (!buffer.mData || buffer.mDataByteSize == 0 || buffer.mNumberChannels == 0) continue;
    const std::size_t stride = static_cast<std::size_t>(width) * buffer.mNumberChannels;
    // The shortest buffer sets the length: one-channel float buffers of 1024 and 1000 bytes hold
    // 256 and 250 frames, so 250 are mixed. A buffer too short for one frame does not lower it.
    if (stride <= buffer.mDataByteSize) frames = std::min<std::size_t>(frames, buffer.mDataByteSize / stride);
  }
  if (frames == std::numeric_limits<std::size_t>::max()) return 0;

  mono.assign(frames, 0.0f);
  const SampleKind kind = kind_of(layout);
  std::uint64_t channels_total = 0;
  for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
    const platform::AudioBuffer& buffer = list.mBuffers[b];
    if (!buffer.mData || buffer.mNumberChannels == 0) continue;
    channels_total += buffer.mNumberChannels;
    const std::size_t stride = static_cast<std::size_t>(width) * buffer.mNumberChannels;
    // Each buffer is read only as far as its own length reaches.
    const std::size_t own = std::min<std::size_t>(frames, buffer.mDataByteSize / stride);
    const auto* data = static_cast<const std::uint8_t*>(buffer.mData);
    switch (kind) {
      case SampleKind::f32: add_buffer<SampleKind::f32>(data, own, buffer.mNumberChannels, stride, width, mono.data()); break;
      case SampleKind::s16: add_buffer<SampleKind::s16>(data, own, buffer.mNumberChannels, stride, width, mono.data()); break;
      case SampleKind::s24: add_buffer<SampleKind::s24>(data, own, buffer.mNumberChannels, stride, width, mono.data()); break;
      case SampleKind::s32: add_buffer<SampleKind::s32>(data, own, buffer.mNumberChannels, stride, width, mono.data()); break;
      // An unknown layout adds nothing, so the frames are still counted but stay silent.
      case SampleKind::none: break;
    }
  }
  // The mean over the channels of all buffers: 0.5 on the left and 0.1 on the right give 0.3. The
  // total is not zero here, because the buffer that set frames was counted too.
  const float scale = 1.0f / static_cast<float>(channels_total);
  for (float& sample : mono) sample *= scale;
  return frames;
}

WaveformLevels waveform_levels(float sum_of_squares, std::size_t count) {
  const float rms = std::sqrt(sum_of_squares / static_cast<float>(count));
  // A count of zero with no sound is 0 / 0 and, like NaN samples, shows as full level.
  const float level = std::isnan(rms) ? 1.0f : std::min(6.0f * rms, 1.0f);
  // The floor of 0.08 keeps the bars visible in silence.
  auto bar = [&](int k) { return std::min(std::max(level - 0.12f * static_cast<float>(k), 0.08f), 1.0f); };
  return {bar(3), bar(2), bar(1), bar(0), bar(1), bar(2), bar(3)};
}

nlohmann::ordered_json waveform_payload(const WaveformLevels& levels) {
  auto payload = nlohmann::ordered_json::array();
  for (float level : levels) payload.push_back(shortest(level));
  return payload;
}

// The one-shot form goes through the same class as a running recording, so both follow the same
// arithmetic.
std::vector<float> to_16k(std::span<const float> samples, std::uint32_t rate) {
  Resampler16k resampler(rate);
  resampler.reserve(samples.size());
  resampler.append(samples);
  return resampler.take();
}

Resampler16k::Resampler16k(std::uint32_t rate) : rate_(rate) {
  if (rate == 0) {
    mode_ = Mode::nothing;
  } else if (rate == 16000) {
    mode_ = Mode::copy;
  } else if (rate % 16000 == 0) {
    mode_ = Mode::blocks;
    // 48000 Hz gives blocks of 3 input samples for each output, 32000 Hz blocks of 2.
    block_ = rate / 16000;
    block_scale_ = block_ == 2 ? 0.5f : block_ == 3 ? 0.33333334f : 1.0f / static_cast<float>(block_);
  } else {
    mode_ = Mode::sinc;
    // Input samples per output: 44100 Hz gives 2.75625.
    ratio_ = rate / 16000.0;
    // Lowers the filter's cutoff when the rate goes down, to keep out sound that 16 kHz cannot
    // hold. A rate below 16000 keeps the full band, 1.
    cutoff_ = std::min(16000.0 / rate, 1.0);
    // Output positions repeat their fractions after ratio_den_ outputs. For 44100 the divisor is
    // 100, so the ratio is 441 / 160 and 160 phases cover all outputs. For 44101 it is 1, and
    // 16000 phases are over the limit, so weights are computed as needed.
    const std::uint64_t g = std::gcd<std::uint64_t, std::uint64_t>(rate, 16000);
    ratio_num_ = rate / g;
    ratio_den_ = 16000 / g;
    if (ratio_den_ <= kMaxPhases) {
      phase_.resize(ratio_den_);
      weight_.resize(ratio_den_ * kTaps);
      slope_.resize(ratio_den_ * kTaps);
      weight_sum_.assign(ratio_den_, 0.0);
      slope_sum_.assign(ratio_den_, 0.0);
      for (std::uint64_t k = 0; k < ratio_den_; ++k) {
        phase_[k] = static_cast<double>(k) / static_cast<double>(ratio_den_);
        for (int m = 0; m < kTaps; ++m) {
          // Tap m sits at input base - 15 + m, so its distance from the output's position is the
          // phase plus 15 - m.
          const double x = phase_[k] + static_cast<double>(kTapsBefore - m);
          weight_[k * kTaps + m] = tap_weight(x, cutoff_);
          slope_[k * kTaps + m] = tap_slope(x, cutoff_);
          // Sums over all 32 taps, so they serve only outputs whose taps lie wholly inside the
          // signal.
          weight_sum_[k] += weight_[k * kTaps + m];
          slope_sum_[k] += slope_[k * kTaps + m];
        }
      }
    }
  }
}

std::size_t Resampler16k::output_count(std::size_t inputs) const {
  // Whole outputs only: 100 samples at 44100 Hz give 36, not 36.28.
  return static_cast<std::size_t>(std::floor(static_cast<double>(inputs) / ratio_));
}

// Computes one output as the weighted mean of the inputs around its position. Taps outside the
// signal are left out, and dividing by the weights actually used keeps the volume even at both
// ends. pending_ must still hold the needed samples, which append sees to.
float Resampler16k::sinc_output(std::size_t index, std::size_t inputs) const {
  const double p = ratio_ * static_cast<double>(index);
  const double base_value = std::floor(p);
  const auto base = static_cast<std::int64_t>(base_value);
  const std::int64_t first = base - kTapsBefore;
  const std::int64_t lowest = std::max<std::int64_t>(first, 0);
  // One past the last tap, at base + 17, or the end of the input if that comes first.
  const std::int64_t end = std::min<std::int64_t>(base + kTaps - kTapsBefore, static_cast<std::int64_t>(inputs));
  const float* x = pending_.data();
  // pending_ begins at input sample pending_start_, so input j is found at x[j - x_start].
  const auto x_start = static_cast<std::int64_t>(pending_start_);

  double sum = 0;
  double weights = 0;
  // The tables are used only if the rounded position falls on the same base as exact integer
  // arithmetic. Rounding can put a position that is exactly 441 just below it, and the phase would
  // then belong to the next base.
  const bool tabled = !phase_.empty() &&
                      static_cast<std::uint64_t>(base) == ratio_num_ * index / ratio_den_;
  if (tabled) {
    // The position is the exact phase k / den plus the rounding of h * i,
    // a tiny offset that the slope carries.
    const std::uint64_t k = ratio_num_ * index % ratio_den_;
    const double offset = (p - base_value) - phase_[k];
    const double* w = weight_.data() + k * kTaps;
    const double* s = slope_.data() + k * kTaps;
    if (lowest == first && end == first + kTaps) {
      // All taps inside the signal: two dot products over fixed weights, in
      // four independent lanes each, and the weights' sum from the table.
      const float* xs = x + (first - x_start);
      double a[4] = {0, 0, 0, 0};
      double d[4] = {0, 0, 0, 0};
      for (int m = 0; m < kTaps; m += 4) {
        for (int lane = 0; lane < 4; ++lane) {
          const double value = static_cast<double>(xs[m + lane]);
          a[lane] += w[m + lane] * value;
          d[lane] += s[m + lane] * value;
        }
      }
      // A first-order correction: the sum at the exact phase plus offset times the sum of the
      // slopes.
      sum = ((a[0] + a[1]) + (a[2] + a[3])) + offset * ((d[0] + d[1]) + (d[2] + d[3]));
      weights = weight_sum_[k] + offset * slope_sum_[k];
      // Dividing by a weight sum near zero would blow the value up, so silence is given instead.
      if (std::abs(weights) < 1e-10) return 0.0f;
      return static_cast<float>(sum / weights);
    }
    for (std::int64_t j = lowest; j < end; ++j) {
      const double weight = w[j - first] + s[j - first] * offset;
      sum += weight * static_cast<double>(x[j - x_start]);
      weights += weight;
    }
  } else {
    for (std::int64_t j = lowest; j < end; ++j) {
      const double weight = tap_weight(p - static_cast<double>(j), cutoff_);
      sum += weight * static_cast<double>(x[j - x_start]);
      weights += weight;
    }
  }
  if (std::abs(weights) < 1e-10) return 0.0f;
  return static_cast<float>(sum / weights);
}

void Resampler16k::reserve(std::size_t inputs) {
  switch (mode_) {
    case Mode::nothing:
      return;
    case Mode::copy:
      done_.reserve(inputs);
      return;
    case Mode::blocks:
      // Rounded up to leave room for the unfinished last block: 10 samples in blocks of 3 need 4
      // places.
      done_.reserve((inputs + block_ - 1) / block_);
      return;
    case Mode::sinc:
      done_.reserve(output_count(inputs));
      return;
  }
}

void Resampler16k::append(std::span<const float> samples) {
  // Counted before the resampling, as the sinc mode takes the number of possible outputs from it.
  input_size_ += samples.size();
  if (samples.empty()) return;
  // Callers hand over the recording a store block at a time, so the samples
  // are still in the cache when the resampling below reads them again.
  input_peak_ = magnitude_peak(samples, input_peak_);
  switch (mode_) {
    case Mode::nothing:
      return;
    case Mode::copy:
      done_.insert(done_.end(), samples.begin(), samples.end());
      return;
    case Mode::blocks: {
      std::size_t at = 0;
      // Finish the block an earlier call left open.
      while (!pending_.empty() && at < samples.size()) {
        pending_.push_back(samples[at++]);
        if (pending_.size() == block_) {
          float total = 0;
          for (float v : pending_) total += v;
          done_.push_back(total * block_scale_);
          pending_.clear();
        }
      }
      // Here either pending_ is empty or the samples have run out, so whole blocks can be read
      // straight from the input. With 2 samples pending in blocks of 3, 8 new ones finish that
      // block, fill two more and leave 1.
      const std::size_t blocks = (samples.size() - at) / block_;
      const float* in = samples.data() + at;
      switch (block_) {
        case 2: append_block_means<2>(in, blocks, block_, block_scale_, done_); break;
        case 3: append_block_means<3>(in, blocks, block_, block_scale_, done_); break;
        default: append_block_means<0>(in, blocks, block_, block_scale_, done_); break;
      }
      at += blocks * block_;
      pending_.insert(pending_.end(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
      pending_start_ = input_size_ - pending_.size();
      return;
    }
    case Mode::sinc: {
      pending_.insert(pending_.end(), samples.begin(), samples.end());
      const std::size_t outputs = output_count(input_size_);
      // An output is final once its last tap, at base + 16, has arrived.
      while (done_.size() < outputs) {
        const double base = std::floor(ratio_ * static_cast<double>(done_.size()));
        // The last tap exists only once base + 17 samples are in. At 44100 Hz, output 1 lies at
        // 2.75625 with base 2, so it waits for 19 samples.
        if (base + (kTaps - kTapsBefore) > static_cast<double>(input_size_)) break;
        done_.push_back(sinc_output(done_.size(), input_size_));
      }
      const double next_base = std::floor(ratio_ * static_cast<double>(done_.size()));
      // The next output reaches back 15 samples from its base, and later ones start no earlier.
      // After 1000 samples at 44100 Hz, 358 outputs are final; the next has base 986, so input
      // from 971 on is kept.
      const auto keep_from = static_cast<std::size_t>(std::max(next_base - kTapsBefore, 0.0));
      if (keep_from > pending_start_) {
        // At a very high rate the next output may start beyond the input received, so no more is
        // dropped than is there.
        const std::size_t drop = std::min(keep_from - pending_start_, pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
        pending_start_ += drop;
      }
      return;
    }
  }
}

// Divides by the number of samples present, not by the block size: 0.2 and 0.4 left over give 0.3.
// pending_ must not be empty.
float Resampler16k::block_tail() const {
  float total = 0;
  for (float v : pending_) total += v;
  return total / static_cast<float>(pending_.size());
}

// Adds the outputs that append still holds back, computed as if the input ended here. In the
// example of 1000 samples, 362 outputs are possible and 358 are final, so 4 are added. done_ is
// left alone, so later input can still settle their true values.
void Resampler16k::append_tail(std::vector<float>& out) const {
  if (mode_ == Mode::blocks && !pending_.empty()) {
    out.push_back(block_tail());
  } else if (mode_ == Mode::sinc) {
    const std::size_t outputs = output_count(input_size_);
    for (std::size_t i = done_.size(); i < outputs; ++i) out.push_back(sinc_output(i, input_size_));
  }
}

std::vector<float> Resampler16k::result() const { return latest(std::numeric_limits<std::size_t>::max()); }

std::vector<float> Resampler16k::latest(std::size_t count) const {
  std::vector<float> tail;
  append_tail(tail);
  const std::size_t from_tail = std::min(count, tail.size());
  // The tail holds the newest outputs, so it is used first and done_ fills the rest: for 100
  // outputs with a tail of 4, the last 96 of done_ go in front.
  const std::size_t from_done = std::min(count - from_tail, done_.size());
  std::vector<float> out;
  out.reserve(from_done + from_tail);
  out.insert(out.end(), done_.end() - static_cast<std::ptrdiff_t>(from_done), done_.end());
  out.insert(out.end(), tail.end() - static_cast<std::ptrdiff_t>(from_tail), tail.end());
  return out;
}

std::vector<float> Resampler16k::take() {
  std::vector<float> tail;
  // Has to come before done_ is moved away, because its size tells which outputs are still
  // missing.
  append_tail(tail);
  std::vector<float> out = std::move(done_);
  out.insert(out.end(), tail.begin(), tail.end());
  // A moved-from vector has no guaranteed content, hence the clear. The mode and the tables stay,
  // so the resampler can take new input at the same rate.
  done_.clear();
  pending_.clear();
  pending_start_ = 0;
  input_size_ = 0;
  input_peak_ = 0;
  return out;
}

}  // namespace velquin::audio
