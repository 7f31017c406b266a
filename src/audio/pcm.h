#pragma once
// Sample work of the capture path: decoding the device's buffers to one mono
// 32-bit float signal, the level meter, and the conversion to the 16 kHz the
// speech models take.
//
// Threading: the free functions are pure and may run anywhere; a Resampler16k
// is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_hal.h"

namespace velquin::audio {

// How one sample sits in the device's buffers.
struct SampleLayout {
  std::uint32_t bytes_per_sample = 0;
  std::uint16_t bits_per_channel = 0;
  bool is_float = false;
  bool is_signed = false;
  bool is_packed = false;
  bool is_big_endian = false;
};

// Mixes every channel of every buffer to their mean, for the smallest number
// of whole frames any usable buffer holds (interleaved data arrives as one
// buffer of several channels, non-interleaved data as one buffer per channel).
// A buffer is never read past its own byte size. Samples of a layout that is
// not little-endian f32 or packed s16 / s24 (3 bytes) / s32 count as 0.
// Returns the frame count and leaves that many samples in `mono`; 0 when no
// buffer holds a whole frame.
std::size_t mix_down(const platform::AudioBufferList& list, const SampleLayout& layout,
                     std::vector<float>& mono);

// The seven bars of the `waveform-data` event, middle bar tallest, each in
// [0.08, 1], from the sum of squares of `count` mono samples.
using WaveformLevels = std::array<float, 7>;
WaveformLevels waveform_levels(float sum_of_squares, std::size_t count);

// The event payload: a JSON array of the bars, each in the shortest decimal
// form that reads back as the same 32-bit float (0.08, 1.0, ...).
nlohmann::ordered_json waveform_payload(const WaveformLevels& levels);

// Converts mono samples at `rate` Hz to 16 kHz: a copy at 16 kHz, block means
// at whole multiples of 16 kHz, windowed-sinc interpolation (32 taps, Hann
// window) at any other rate. Empty for no samples or a rate of 0.
std::vector<float> to_16k(std::span<const float> samples, std::uint32_t rate);

// to_16k over a signal that grows: each `append` does the work for the new
// samples only, and `result` equals to_16k of everything appended so far, bit
// for bit, at the cost of copying the finished output plus recomputing the
// few outputs whose taps reach past the last sample.
class Resampler16k {
 public:
  explicit Resampler16k(std::uint32_t rate);

  std::uint32_t rate() const { return rate_; }
  std::size_t input_size() const { return input_size_; }
  // The largest magnitude among the samples appended so far (a NaN sample is
  // skipped); 0 before any.
  float input_peak() const { return input_peak_; }

  // Makes room for the outputs of `inputs` samples in all, so that a signal
  // whose length is known is resampled into one allocation.
  void reserve(std::size_t inputs);
  void append(std::span<const float> samples);
  std::vector<float> result() const;
  // The last `count` samples of the result (all of it when shorter), copying
  // only those.
  std::vector<float> latest(std::size_t count) const;
  // The result, without copying the finished part; leaves the resampler empty.
  std::vector<float> take();

 private:
  enum class Mode { nothing, copy, blocks, sinc };

  float block_tail() const;
  std::size_t output_count(std::size_t inputs) const;
  float sinc_output(std::size_t index, std::size_t inputs) const;
  void append_tail(std::vector<float>& out) const;

  std::uint32_t rate_;
  Mode mode_;
  std::size_t input_size_ = 0;
  float input_peak_ = 0;
  // Outputs that no later sample can change.
  std::vector<float> done_;
  // The inputs still needed, from absolute index pending_start_ on.
  std::vector<float> pending_;
  std::size_t pending_start_ = 0;

  // Block means: samples per block and its reciprocal.
  std::uint32_t block_ = 0;
  float block_scale_ = 0;

  // Interpolation: h = rate / 16000 = ratio_num_ / ratio_den_ in lowest terms.
  double ratio_ = 0;
  double cutoff_ = 0;
  std::uint64_t ratio_num_ = 0;
  std::uint64_t ratio_den_ = 0;
  // Per phase k / ratio_den_ of the output position: each tap's weight and its
  // slope, so a position a rounding error away from the phase gets its weight
  // without a sine or cosine. Empty when there are too many phases.
  std::vector<double> phase_;
  std::vector<double> weight_;
  std::vector<double> slope_;
  std::vector<double> weight_sum_;
  std::vector<double> slope_sum_;
};

}  // namespace velquin::audio
