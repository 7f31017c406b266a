#pragma once
// Greedy token-and-duration decoding: at every step the joint network scores
// the next token and how many encoder frames to move on. This is the loop
// alone, over a joint that scores one step; the TDT model (tdt_model.h) runs
// it with its decoder_joint session.
//
// Threading: one decoding per joint at a time.

#include <cstddef>
#include <span>

#include "recognizer/recognizer_error.h"
#include "recognizer/token_text.h"

namespace velquin {

// At most this many tokens are emitted on one encoder frame.
inline constexpr std::size_t kMaxSymbolsPerFrame = 10;

class TdtJoint {
 public:
  virtual ~TdtJoint() = default;

  // The joint's scores for encoder frame `frame` after `last_token`, with the
  // recurrent states it holds: first one score per vocabulary entry, then the
  // duration scores. The span stays valid until the next call.
  virtual RecognizerResult<std::span<const float>> scores(std::size_t frame,
                                                           std::size_t last_token) = 0;

  // A token was emitted: the states the last step produced become the held
  // ones. After a blank the held states stay as they were.
  virtual RecognizerResult<void> keep_states() = 0;
};

// Decodes `frames` encoder frames with a vocabulary of `vocab_size` entries,
// the last of which is the blank. Starts from the blank and the joint's
// initial states; the first error ends the decoding.
RecognizerResult<DecodingRecord> decode_tdt(TdtJoint& joint, std::size_t frames,
                                            std::size_t vocab_size);

}  // namespace velquin
