#pragma once
// The CTC transcription's text from its collapsed token ids.

#include <cstddef>
#include <span>

#include "recognizer/token_text.h"
#include "recognizer/tokenizer.h"

namespace velquin {

// The text is the full decode of the ids with its outer white space removed;
// the timed tokens are the prefix pieces (their times are not used and are
// left at 0). A failing decode is the error ("Failed to decode: {}"); no
// ids give an empty text.
RecognizerResult<TranscriptionResult> ctc_transcription(const Tokenizer& tokenizer,
                                                        std::span<const std::size_t> ids);

}  // namespace velquin
