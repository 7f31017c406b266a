#pragma once
// The final transcription of a whole recording, behind a speech gate that
// skips silent recordings before any model is touched and trims the silence
// around the speech.
//
// Threading: transcribe_final blocks for the gate, the model load and the run;
// call it on the blocking pool. speech_gate is pure.

#include <span>
#include <string>
#include <vector>

#include "engine/speech_engine.h"
#include "util/result.h"

namespace velquin {

struct SpeechGate {
  enum class Verdict { empty, no_speech, speech };
  Verdict verdict = Verdict::empty;
  std::vector<float> samples;  // the kept samples when there is speech
};

// Measures 20 ms frames of 16 kHz samples and keeps the voiced span with
// 80 ms of margin on each side.
SpeechGate speech_gate(std::span<const float> samples);

// Text of the recording (empty when nobody spoke) or a user-facing error.
Result<std::string> transcribe_final(const SpeechEngine& engine, std::span<const float> samples);

}  // namespace velquin
