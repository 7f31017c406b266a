#pragma once
// The recording's mono samples, kept in fixed-size blocks. Appending fills the
// last block and, when it is full, adds one more: samples already stored never
// move, so an append costs the same in the first second of a recording as in
// its tenth minute. That is what the hardware I/O thread needs, since it
// appends under the capture buffer's lock once per hardware buffer.
//
// Threading: none of its own; the capture buffer's Locked cell guards it.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace velquin::audio {

class SampleStore {
 public:
  // 64 KiB per block: small enough to come from the allocating thread's heap
  // rather than a fresh mapping of its own, large enough that a 48 kHz
  // recording needs a new one only about three times a second.
  static constexpr std::size_t kBlockSamples = 16384;

  std::size_t size() const { return size_; }
  // Samples the blocks held can take without allocating.
  std::size_t capacity() const { return blocks_.size() * kBlockSamples; }

  // Allocates blocks ahead until `samples` fit without another allocation.
  void reserve(std::size_t samples);
  // Forgets the samples and keeps the blocks for the next recording.
  void clear() { size_ = 0; }
  // Frees the blocks beyond those that `samples` need and that hold no sample.
  void release_beyond(std::size_t samples);
  void append(std::span<const float> samples);

  // The samples [from, to), as one span per block they lie in, in order;
  // the range is cut to the samples stored. Valid until the store changes.
  std::vector<std::span<const float>> spans(std::size_t from, std::size_t to) const;
  std::vector<float> copy(std::size_t from, std::size_t to) const;

 private:
  void add_block();

  std::vector<std::unique_ptr<float[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace velquin::audio
