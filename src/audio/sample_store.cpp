/*
 * Keeps one growing signal in equal blocks and derives every position from a single running count:
 * the quotient picks the block, the remainder the offset in it. Appends write at that count and
 * reads are cut to it, so blocks past it are spare room.
 */
#include "audio/sample_store.h"

#include <algorithm>

namespace velquin::audio {

void SampleStore::add_block() {
  // Left uninitialised: every sample is written before it can be read.
  blocks_.push_back(std::make_unique_for_overwrite<float[]>(kBlockSamples));
}

void SampleStore::reserve(std::size_t samples) {
  // Rounds up to whole blocks: 16384 samples need one, 16385 need two.
  const std::size_t wanted = (samples + kBlockSamples - 1) / kBlockSamples;
  if (wanted <= blocks_.size()) return;
  blocks_.reserve(wanted);
  while (blocks_.size() < wanted) add_block();
}

void SampleStore::release_beyond(std::size_t samples) {
  // Stored samples win over a smaller request, so a block holding data is kept.
  const std::size_t kept = (std::max(samples, size_) + kBlockSamples - 1) / kBlockSamples;
  if (kept < blocks_.size()) blocks_.resize(kept);
}

void SampleStore::append(std::span<const float> samples) {
  while (!samples.empty()) {
    const std::size_t block = size_ / kBlockSamples;
    const std::size_t offset = size_ % kBlockSamples;
    // A spare block left by reserve or clear is reused before a new one is added.
    if (block == blocks_.size()) add_block();
    const std::size_t count = std::min(samples.size(), kBlockSamples - offset);
    std::copy_n(samples.data(), count, blocks_[block].get() + offset);
    size_ += count;
    samples = samples.subspan(count);
  }
}

std::vector<std::span<const float>> SampleStore::spans(std::size_t from, std::size_t to) const {
  to = std::min(to, size_);
  std::vector<std::span<const float>> runs;
  while (from < to) {
    const std::size_t offset = from % kBlockSamples;
    // A run ends at its block's edge: [16000, 17000) gives runs of 384 and 616.
    const std::size_t count = std::min(to - from, kBlockSamples - offset);
    runs.emplace_back(blocks_[from / kBlockSamples].get() + offset, count);
    from += count;
  }
  return runs;
}

std::vector<float> SampleStore::copy(std::size_t from, std::size_t to) const {
  const auto runs = spans(from, to);
  std::size_t total = 0;
  for (std::span<const float> run : runs) total += run.size();
  std::vector<float> out;
  out.reserve(total);
  for (std::span<const float> run : runs) out.insert(out.end(), run.begin(), run.end());
  return out;
}

}  // namespace velquin::audio
