/*
 * Runs the greedy search over the encoder frames: each step asks the joint for scores, takes the
 * best token and the best duration, records the token unless it is the blank, and then moves the
 * frame on.
 */
#include "recognizer/tdt_decoding.h"

#include <algorithm>

#include "recognizer/best_score.h"

namespace velquin {

RecognizerResult<DecodingRecord> decode_tdt(TdtJoint& joint, std::size_t frames,
                                            std::size_t vocab_size) {
  const std::size_t blank = vocab_size - 1;
  DecodingRecord record;
  std::size_t last_token = blank;
  std::size_t frame = 0;
  std::size_t symbols = 0;
  while (frame < frames) {
    auto scored = joint.scores(frame, last_token);
    if (!scored) return std::move(scored).error();
    const std::span<const float> scores = *scored;

    const std::size_t token_count = std::min(vocab_size, scores.size());
    std::size_t token = blank;
    if (token_count > 0) token = best_score_index(scores.first(token_count));
    // The duration index is the number of frames to move on: 0 stays.
    const std::size_t duration =
        scores.size() > vocab_size ? best_score_index(scores.subspan(vocab_size)) : 0;

    if (token != blank) {
      if (auto kept = joint.keep_states(); !kept) return std::move(kept).error();
      record.push_back({token, frame, duration});
      ++symbols;
      last_token = token;
    }

    // Each pass moves on or counts one more token on the frame, so the loop ends. With duration 0
    // a blank moves one frame, while tokens stay put until the tenth forces the move.
    if (duration > 0) {
      frame += duration;
      symbols = 0;
    } else if (token == blank || symbols >= kMaxSymbolsPerFrame) {
      ++frame;
      symbols = 0;
    }
  }
  return record;
}

}  // namespace velquin
