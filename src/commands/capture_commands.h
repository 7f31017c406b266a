#pragma once
// The setup page's trial of the dictation road, piece by piece: a short
// recording transcribed without delivering the text (the capture test), a
// fixed phrase pasted into the application in front, and a dictation started
// or stopped as the menu's Record / Stop item does.
//
// Threading: `start_capture_test`, `paste_probe` and `trigger_dictation` run
// on the main thread and block it (the microphone prompt, the audio worker,
// the paste keystrokes). `finish_capture_test` runs on a task command's
// thread, waits for the audio worker and for the transcription on the
// blocking pool, and posts the capsule's notice to the main thread.

#include <string>

#include "appstate/app_handle.h"
#include "overlay/overlay.h"
#include "runtime/blocking_pool.h"
#include "setup/capture_report.h"
#include "util/result.h"

namespace velquin::commands {

inline constexpr const char* kRecordingInProgress = "Já existe uma gravação em andamento.";
inline constexpr const char* kPasteTestPhrase = "Teste de colar do Velquin.";
inline constexpr const char* kPasteProbeSent =
    "A frase de teste foi copiada e o atalho de colar foi enviado.";
inline constexpr const char* kHeardNoWords = "O microfone captou áudio, mas a transcrição veio vazia.";
inline constexpr const char* kHeardNothing = "O microfone não captou som.";
// The capsule's delivery line for a test that heard the user: green, and
// nothing pasted.
inline constexpr const char* kCaptureTestDelivery = "test";

inline constexpr std::uint64_t kHideCaptureTestMs = 3200;

// Starts the test recording when the microphone and the model are ready
// (setup need not be finished). Errors are the capsule's notice: the
// refusal while something records, the blocking reason, or the audio
// worker's text.
Result<void> start_capture_test(AppHandle& app);

// Stops the recording and transcribes it on `pool`. Error: "Falha ao
// transcrever o teste: {}" when the transcription's task itself failed.
Result<CaptureReport> finish_capture_test(AppHandle& app,
                                          runtime::BlockingPool& pool = *runtime::blocking_pool());

// The capsule's notice for a finished test: the success look with the words
// heard, else "idle" with the error or what the microphone caught.
OverlayState capture_test_notice(const CaptureReport& report);

// Pastes the test phrase; the reply text, or the paste's error.
Result<std::string> paste_probe();

// Stops the running dictation, or starts one.
void trigger_dictation(AppHandle& app);

}  // namespace velquin::commands
