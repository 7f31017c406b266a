#pragma once
// From decoded token ids to the transcription text: the TDT vocabulary
// assembly and the joining of pieces shared with the CTC road.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recognizer/vocabulary.h"

namespace velquin {

// One recognised piece of text and where it lies in the recording.
struct TimedToken {
  std::string text;  // UTF-8
  float start_s = 0.0f;
  float end_s = 0.0f;
};

// What a transcription yields; only the text leaves the recognizer.
struct TranscriptionResult {
  std::string text;
  std::vector<TimedToken> tokens;
};

// One token the TDT decoder emitted: its id, the encoder frame it was
// emitted on and the duration index chosen with it.
struct DecodedToken {
  std::size_t token_id = 0;
  std::size_t frame = 0;
  std::size_t duration_index = 0;
};

// In emission order.
using DecodingRecord = std::vector<DecodedToken>;

// The TDT record as text: ids beyond the vocabulary and pieces between angle
// brackets (other than "<unk>") are dropped, the word marker U+2581 becomes a
// space, a number after a word gets a space before it. A token's times are
// its frame and frame + duration index, each × hop × 8 / sampling rate
// seconds (the encoder reduces the feature frames eightfold).
TranscriptionResult assemble_token_text(const DecodingRecord& record, const Vocabulary& vocabulary,
                                        std::size_t hop_length, std::uint32_t sampling_rate);

// The texts in order, without separators, with the outer Unicode white space
// removed.
std::string join_token_texts(const std::vector<TimedToken>& tokens);

}  // namespace velquin
