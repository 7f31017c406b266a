// The greedy decoders over scripted scores: the TDT loop with a joint that
// plays back rows of scores, and the CTC best path over score matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recognizer/ctc_decoding.h"
#include "recognizer/tdt_decoding.h"

namespace velquin {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One joint step: token scores then duration scores.
std::vector<float> step(std::vector<float> tokens, std::vector<float> durations = {}) {
  // The durations start right after the last token score, so a reader that knows the vocabulary
  // size can split the row again. With no durations the row is exactly one vocabulary long.
  tokens.insert(tokens.end(), durations.begin(), durations.end());
  return tokens;
}

// A step of a 3-entry vocabulary (ids 0, 1, blank 2) with 5 duration
// indices, where `token` and `duration` win.
std::vector<float> pick(std::size_t token, std::size_t duration) {
  // The row has 3 + 5 = 8 scores. pick(1, 4) gives 0 1 0 followed by 0 0 0 0 1. `token` must be
  // below 3 and `duration` below 5.
  std::vector<float> tokens(3, 0.0f);
  std::vector<float> durations(5, 0.0f);
  tokens[token] = 1.0f;
  durations[duration] = 1.0f;
  return step(tokens, durations);
}
constexpr std::size_t kBlank = 2;

// The defaulted comparison lets a whole vector of calls be checked with one EXPECT_EQ.
struct Call {
  std::size_t frame;
  std::size_t last_token;
  bool operator==(const Call&) const = default;
};

// Answers the n-th call of scores with the n-th scripted row, whatever the arguments are, and
// records the arguments. A decoder that asks for the wrong frame or feeds back the wrong token
// therefore shows up in `calls`, not in the scores it gets.
class ScriptedJoint final : public TdtJoint {
 public:
  explicit ScriptedJoint(std::vector<std::vector<float>> steps) : steps_(std::move(steps)) {}

  RecognizerResult<std::span<const float>> scores(std::size_t frame,
                                                   std::size_t last_token) override {
    calls.push_back({frame, last_token});
    // The current call is already in `calls`, so fail_at_call counts from 1. Its default of 0
    // matches no call.
    if (calls.size() == fail_at_call) return RecognizerError{RecognizerErrorKind::model, "step"};
    // A decoder that runs too long gets an error here instead of a read past the end of the
    // script.
    if (calls.size() > steps_.size()) {
      return RecognizerError{RecognizerErrorKind::model, "more steps than scripted"};
    }
    // The span views the joint's own row. steps_ does not change after construction, so the span
    // stays valid while the joint lives.
    return std::span<const float>(steps_[calls.size() - 1]);
  }

  RecognizerResult<void> keep_states() override {
    // Counted before the failure check, so a refused call counts as well.
    ++kept;
    if (fail_keeping) return RecognizerError{RecognizerErrorKind::model, "states"};
    return {};
  }

  std::vector<Call> calls;
  std::size_t kept = 0;
  std::size_t fail_at_call = 0;
  bool fail_keeping = false;

 private:
  std::vector<std::vector<float>> steps_;
};

// `steps` is the script; `calls` and `record` are what the decoder must ask for and emit. The
// default of 3 entries fits pick() and makes id 2 the blank.
struct TdtCase {
  std::string name;
  std::size_t frames;
  std::vector<std::vector<float>> steps;
  std::vector<Call> calls;
  DecodingRecord record;
  std::size_t vocab_size = 3;
};

std::vector<std::vector<float>> repeated(const std::vector<float>& row, std::size_t times) {
  return std::vector<std::vector<float>>(times, row);
}

template <class T>
std::vector<T> joined(std::vector<T> first, const std::vector<T>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(TdtDecoding, FollowsTokensAndDurations) {
  const DecodedToken zero_on_0{0, 0, 0};
  // The rows trace the frame pointer. A blank with duration 0 still moves one frame, while a token
  // with duration 0 stays. In the tie case {1, 1, 0 | 0, 5, 5} gives token 1 and duration 2, so
  // the next call is for frame 2 with last token 1. In the NaN case {5, NaN, 1 | 1, 0} the 5 is
  // forgotten at the NaN and the 1 at id 2, the blank, wins, so nothing is emitted.
  const std::vector<TdtCase> cases = {
      {"only blanks: each step moves one frame, nothing emitted",
       3,
       repeated(pick(kBlank, 0), 3),
       {{0, kBlank}, {1, kBlank}, {2, kBlank}},
       {}},
      {"a blank with duration 3 skips three frames",
       5,
       {pick(kBlank, 3), pick(kBlank, 0), pick(kBlank, 0)},
       {{0, kBlank}, {3, kBlank}, {4, kBlank}},
       {}},
      {"a token with duration 0 stays on its frame and is fed back",
       2,
       {pick(0, 0), pick(1, 1), pick(kBlank, 0)},
       {{0, kBlank}, {0, 0}, {1, 1}},
       {{0, 0, 0}, {1, 0, 1}}},
      {"a blank keeps the last token",
       3,
       {pick(1, 1), pick(kBlank, 1), pick(kBlank, 0)},
       {{0, kBlank}, {1, 1}, {2, 1}},
       {{1, 0, 1}}},
      {"the tenth token on one frame moves to the next",
       2,
       joined(repeated(pick(0, 0), 10), {pick(kBlank, 0)}),
       joined(std::vector<Call>(1, {0, kBlank}), joined(std::vector<Call>(9, {0, 0}), {{1, 0}})),
       DecodingRecord(10, zero_on_0)},
      {"the symbol count starts again on the next frame",
       2,
       joined(repeated(pick(0, 0), 10), repeated(pick(1, 0), 10)),
       joined(joined(std::vector<Call>(1, {0, kBlank}), std::vector<Call>(9, {0, 0})),
              joined(std::vector<Call>(1, {1, 0}), std::vector<Call>(9, {1, 1}))),
       joined(DecodingRecord(10, zero_on_0), DecodingRecord(10, DecodedToken{1, 1, 0}))},
      {"a skip past the last frame ends the decoding",
       2,
       {pick(1, 4)},
       {{0, kBlank}},
       {{1, 0, 4}}},
      {"equal token scores pick the higher id, equal durations the longer skip",
       3,
       {step({1, 1, 0}, {0, 5, 5}), pick(kBlank, 0)},
       {{0, kBlank}, {2, 1}},
       {{1, 0, 2}}},
      {"after a NaN the next score wins, even the blank",
       2,
       {step({5, kNaN, 1}, {1, 0}), pick(kBlank, 0)},
       {{0, kBlank}, {1, kBlank}},
       {}},
      {"exactly as many scores as vocabulary entries: duration 0",
       2,
       {step({1, 0, 0}), step({0, 0, 1}), step({0, 0, 1})},
       {{0, kBlank}, {0, 0}, {1, 0}},
       {{0, 0, 0}}},
      {"no scores at all: the blank",
       2,
       {{}, {}},
       {{0, kBlank}, {1, kBlank}},
       {}},
      {"no encoder frames: the joint never runs", 0, {}, {}, {}},
  };
  for (const TdtCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new joint for each case starts the call list and the kept count from zero.
    ScriptedJoint joint(c.steps);
    auto record = decode_tdt(joint, c.frames, c.vocab_size);
    ASSERT_TRUE(record) << record.error().detail;
    EXPECT_EQ(joint.calls, c.calls);
    // The sizes must agree before the loop indexes both records.
    ASSERT_EQ(record->size(), c.record.size());
    for (std::size_t i = 0; i < c.record.size(); ++i) {
      EXPECT_EQ((*record)[i].token_id, c.record[i].token_id) << i;
      EXPECT_EQ((*record)[i].frame, c.record[i].frame) << i;
      EXPECT_EQ((*record)[i].duration_index, c.record[i].duration_index) << i;
    }
    // The states move on exactly when a token is emitted.
    EXPECT_EQ(joint.kept, c.record.size());
  }
}

TEST(TdtDecoding, TheFirstFailureEndsTheDecoding) {
  {
    // The first step emits token 0 on frame 0 and moves to frame 1, where the second call fails.
    // The third row is there to show that it is not asked for: the count stays at 2.
    ScriptedJoint joint({pick(0, 1), pick(1, 1), pick(0, 1)});
    joint.fail_at_call = 2;
    auto record = decode_tdt(joint, 3, 3);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().detail, "step");
    EXPECT_EQ(joint.calls.size(), 2u);
  }
  {
    ScriptedJoint joint({pick(0, 1), pick(1, 1)});
    // Token 0 of the first step makes the decoder keep the states, which fails before a second row
    // is requested, so only one call is recorded.
    joint.fail_keeping = true;
    auto record = decode_tdt(joint, 2, 3);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().detail, "states");
    EXPECT_EQ(joint.calls.size(), 1u);
  }
}

// Each row of `frames` must have `classes` entries, because the test joins the rows into one flat
// matrix.
struct CtcCase {
  std::string name;
  std::size_t classes;
  std::vector<std::vector<float>> frames;
  std::vector<std::size_t> ids;
};

// A frame of `classes` scores where `token` wins.
std::vector<float> wins(std::size_t token, std::size_t classes = 4) {
  std::vector<float> scores(classes, -1.0f);
  scores[token] = 1.0f;
  return scores;
}

TEST(CtcDecoding, BestPathCollapsesRepeatsAndDropsTheBlank) {
  constexpr std::size_t kCtcBlank = 3;
  constexpr std::size_t A = 0;
  constexpr std::size_t B = 1;
  // In the first case A A blank A B B collapses to A, A, B: the blank ends the first run of A, so
  // the second one is emitted again. In the last case both frames choose index 0, which is not the
  // blank 3, and the repeat collapses to a single 0.
  const std::vector<CtcCase> cases = {
      {"a blank splits two runs of one token",
       4,
       {wins(A), wins(A), wins(kCtcBlank), wins(A), wins(B), wins(B)},
       {A, A, B}},
      {"all frames blank", 4, {wins(kCtcBlank), wins(kCtcBlank)}, {}},
      {"no frames", 4, {}, {}},
      {"a leading blank is not emitted", 4, {wins(kCtcBlank), wins(B), wins(kCtcBlank)}, {B}},
      {"two equal top scores pick the higher id", 4, {{0.5f, 2.0f, 2.0f, 0.0f}}, {2}},
      {"after a NaN the next score wins", 4, {{3.0f, kNaN, 1.0f, 0.0f}}, {2}},
      {"a frame without classes counts as token 0", 0, {{}, {}}, {0}},
  };
  for (const CtcCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The matrix is laid out frame after frame. The frame count is passed separately because with
    // 0 classes the flat vector is empty and could not tell two frames from none.
    std::vector<float> scores;
    for (const std::vector<float>& frame : c.frames) {
      scores.insert(scores.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(ctc_best_path(scores, c.frames.size(), c.classes, kCtcBlank), c.ids);
  }
}

}  // namespace
}  // namespace velquin
