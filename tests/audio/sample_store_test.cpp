/*
 * Checks SampleStore, which keeps samples in fixed blocks of kBlockSamples, against plain vectors
 * holding the same samples. Each test appends counting ramps, then reads them back through copy()
 * or spans() and compares capacity() with a whole number of blocks. Reading is half-open, [from,
 * to), and the tests put their edges on, just before and just after block boundaries. Later tests
 * cover what clear(), reserve() and release_beyond() do to the room held, and that growth does not
 * move samples.
 */
#include "audio/sample_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace velquin::audio {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::size_t B = SampleStore::kBlockSamples;

// Sample i holds the value first + i, so any misplaced sample shows.
std::vector<float> counting(std::size_t count, float first = 0) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

std::vector<std::size_t> run_sizes(const std::vector<std::span<const float>>& runs) {
  std::vector<std::size_t> sizes;
  for (auto run : runs) sizes.push_back(run.size());
  return sizes;
}

TEST(SampleStore, AppendsKeepEverySampleInOrderAcrossBlocks) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::size_t blocks;
  };
  // Expected blocks are the total divided by B, rounded up: 3 + B + B + 5 is 2 * B + 8, hence 3.
  // The 512-sample chunks always total more than 3 * B, hence 4.
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one sample", {1}, 1},
      {"one short of a block", {B - 1}, 1},
      {"exactly a block", {B}, 1},
      {"one past a block", {B + 1}, 2},
      {"a chunk across the boundary", {B - 1, 2}, 2},
      {"hardware-sized chunks", std::vector<std::size_t>(3 * B / 512 + 1, 512), 4},
      {"mixed sizes", {3, B, B, 5}, 3},
      {"one chunk over several blocks", {3 * B + 7}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleStore store;
    std::vector<float> reference;
    for (std::size_t size : c.chunks) {
      const auto chunk = counting(size, static_cast<float>(reference.size()));
      store.append(chunk);
      reference.insert(reference.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(store.size(), reference.size());
    EXPECT_EQ(store.capacity(), c.blocks * B);
    EXPECT_THAT(store.copy(0, store.size()), ElementsAreArray(reference));
  }
}

TEST(SampleStore, ReadsRangesThatSpanBlocks) {
  const std::size_t stored = 3 * B + 100;
  SampleStore store;
  store.append(counting(stored));
  struct Case {
    std::size_t from;
    std::size_t to;
    std::vector<std::size_t> runs;
  };
  // One run is expected per block touched, so [B - 1, B + 1) gives two runs of one sample. Ranges
  // that are empty, reversed or start at the end give no runs.
  const Case cases[] = {
      {0, 0, {}},
      {0, 1, {1}},
      {B - 1, B + 1, {1, 1}},
      {B, 2 * B, {B}},
      {5, stored, {B - 5, B, B, 100}},
      {2 * B + 50, 10 * B, {B - 50, 100}},  // cut at the last sample stored
      {stored, stored + 5, {}},
      {B + 3, B + 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.from << ", " << c.to << ")");
    EXPECT_EQ(run_sizes(store.spans(c.from, c.to)), c.runs);
    const std::size_t to = std::min(c.to, stored);
    // The comparison comes before the subtraction because to - from would wrap around in
    // std::size_t for a reversed range.
    const auto expected = c.from < to ? counting(to - c.from, static_cast<float>(c.from)) : std::vector<float>{};
    EXPECT_THAT(store.copy(c.from, c.to), ElementsAreArray(expected));
  }
}

TEST(SampleStore, ClearKeepsTheBlocksForTheNextRecording) {
  SampleStore store;
  store.reserve(2 * B + 1);
  EXPECT_EQ(store.capacity(), 3 * B);
  store.reserve(B);  // never gives blocks back
  EXPECT_EQ(store.capacity(), 3 * B);

  store.append(counting(2 * B + 3));
  store.clear();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_THAT(store.spans(0, 3 * B), IsEmpty());
  EXPECT_EQ(store.capacity(), 3 * B);

  // Starting at a million sets these samples apart from the earlier ramp, so a stale one left in a
  // reused block would show.
  const auto next = counting(B + 2, 1e6f);
  store.append(next);
  EXPECT_THAT(store.copy(0, 3 * B), ElementsAreArray(next));
  EXPECT_EQ(store.capacity(), 3 * B);
}

// What a long recording held beyond the room kept for the next one is freed;
// never a block that still holds samples.
TEST(SampleStore, ReleasingKeepsTheRoomAskedForAndEverySampleStored) {
  // Room is rounded up to whole blocks, so keeping 2 * B - 1 leaves 2 * B. Stored samples outweigh
  // a smaller request, and asking for 9 * B does not grow the 5 * B reserved.
  const struct {
    std::size_t stored, kept, capacity;
  } cases[] = {
      {0, 2 * B, 2 * B},          {0, 2 * B - 1, 2 * B}, {0, 0, 0},
      {3 * B + 1, B, 4 * B},      {2 * B, B + 1, 2 * B}, {0, 9 * B, 5 * B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stored << " stored, " << c.kept << " kept");
    SampleStore store;
    store.reserve(5 * B);
    store.append(counting(c.stored));
    store.release_beyond(c.kept);
    EXPECT_EQ(store.capacity(), c.capacity);
    EXPECT_THAT(store.copy(0, c.stored), ElementsAreArray(counting(c.stored)));
  }
}

TEST(SampleStore, AppendingPastTheCapacityLeavesStoredSamplesWhereTheyAre) {
  SampleStore store;
  store.reserve(B);
  store.append(counting(B));
  const float* first = store.spans(0, 1).front().data();
  // These appends add more than 32 blocks' worth of samples, enough to expose any growth that
  // copies old blocks elsewhere.
  for (int i = 0; i < 64; ++i) store.append(counting(B / 2 + 1));
  EXPECT_EQ(store.spans(0, 1).front().data(), first);
  EXPECT_THAT(store.copy(0, B), ElementsAreArray(counting(B)));
}

}  // namespace
}  // namespace velquin::audio
