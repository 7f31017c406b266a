/*
 * Runs the setup page's trials: a test recording, a pasted phrase and a dictation toggled. The
 * capture test takes two calls in order: start_capture_test checks the recording flag, the
 * microphone and the model before it starts the audio worker, and finish_capture_test stops the
 * worker, has the samples transcribed on the pool and returns a report. The second call's notice
 * reaches the overlay through a closure posted to the main thread.
 */
#include "commands/capture_commands.h"

#include <optional>
#include <vector>

#include "commands/await_blocking.h"
#include "dictation/dictation.h"
#include "engine/final_transcription.h"
#include "overlay/overlay.h"
#include "paste/paste.h"
#include "status/readiness.h"
#include "status/status.h"
#include "util/locked.h"
#include "util/logging.h"
#include "util/text.h"
#include "velquin_mic.h"

namespace velquin::commands {

namespace {

// Unlike a dictation, the test may run before setup is finished.
std::optional<NotReadyReason> blocking_reason(const Readiness& verdict) {
  // The order picks the notice when several things are wrong: with the microphone refused and the
  // model missing, the microphone is named, and the model only on a later try.
  if (!verdict.microphone_ok) return NotReadyReason::microphone_not_allowed;
  if (verdict.model_state == ModelState::missing) return NotReadyReason::model_missing;
  if (verdict.model_state == ModelState::invalid) return NotReadyReason::model_invalid;
  return std::nullopt;
}

// The notice every refusal of the test ends with: tooltip and capsule.
Error refuse(AppHandle& app, const std::string& notice) {
  set_tray_tooltip(app, notice);
  show_overlay_state(app, "idle", notice, true);
  return make_error(notice);
}

}  // namespace

OverlayState capture_test_notice(const CaptureReport& report) {
  // Words heard are the test's success; anything else is the user's to fix.
  if (!text::trim(report.transcript).empty()) {
    // Trimming serves the test alone; the transcript is shown as it came.
    return {"success", report.transcript, std::string(kCaptureTestDelivery)};
  }
  // An error wins over what was heard: with `heard` true and an error set, the notice is the
  // error's text and not kHeardNoWords.
  if (report.error) return {"idle", *report.error, std::nullopt};
  return {"idle", report.heard ? kHeardNoWords : kHeardNothing, std::nullopt};
}

Result<void> start_capture_test(AppHandle& app) {
  AppState& state = *app.state();
  // This refusal does not go through `refuse`, so the tooltip and capsule of the recording under
  // way stay as they are.
  if (state.is_recording->load()) return make_error(kRecordingInProgress);
  // The user's answer is read again with the snapshot below.
  if (microphone_status() == static_cast<std::uint8_t>(PermissionState::not_determined)) {
    velquin_request_mic_access();
  }

  // Copied under the lock, which is released at the end of the block, so the readiness check below
  // runs without holding it.
  AppConfig config;
  {
    auto guard = state.config->lock();
    if (!guard) {
      logging::lib()->error("config: {}", kPoisonedLockText);
      return refuse(app, kUnreadableSettingsTooltip);
    }
    config = *guard;
  }

  const Readiness verdict = readiness(state, config, permission_snapshot());
  if (std::optional<NotReadyReason> reason = blocking_reason(verdict)) {
    const std::string notice = not_ready_text(*reason, uses_portuguese(config.language));
    logging::lib()->warn("teste de captura bloqueado: {}", notice);
    // `exchange` sets the flag and returns its old value, so the settings open on the first
    // microphone refusal and not again while the flag stays set. It is set even when opening them
    // then fails.
    if (*reason == NotReadyReason::microphone_not_allowed &&
        !state.mic_settings_opened.exchange(true)) {
      if (Result<void> opened = open_privacy_settings("microphone"); !opened) {
        logging::lib()->warn("abrir ajustes do microfone: {}", opened.error());
      }
    }
    Error refused = refuse(app, notice);
    schedule_hide_overlay(app, kHideErrorMs);
    return refused;
  }

  if (Result<void> started = state.audio.start_recording(); !started) {
    logging::lib()->error("teste de captura: {}", started.error());
    return refuse(app, started.error());
  }
  // The language is read anew for the caption; "pt" stands when the lock cannot be had, since the
  // recording has already started.
  std::string language = "pt";
  if (auto guard = state.config->lock()) language = guard->language;
  show_overlay_state(app, "recording", recording_caption(language), true);
  refresh_status(app);
  return ok_result();
}

Result<CaptureReport> finish_capture_test(AppHandle& app, runtime::BlockingPool& pool) {
  std::shared_ptr<AppState> state = app.state();
  std::vector<float> samples = state->audio.stop_recording();
  CaptureReport report;
  // Both facts are taken before the samples are moved into the task below.
  report.sample_count = samples.size();
  report.heard = heard_anything(samples);

  // Two layers of failure come back. The outer one means the task itself did not finish and ends
  // the command with an error; the inner one is the transcription's own error, which goes into the
  // report while the command still succeeds.
  runtime::TaskResult<Result<std::string>> done = await_blocking<Result<std::string>>(
      [engine = state->engine, samples = std::move(samples)] { return transcribe_final(engine, samples); },
      pool);
  if (!done.ok()) return make_error("Falha ao transcrever o teste: " + done.error);
  if (*done.value) {
    report.transcript = **done.value;
  } else {
    report.error = done.value->error();
  }

  // The shared pointer keeps the handle alive until the main thread runs the closure, which may be
  // after this function has returned.
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  (void)app.post_to_main([handle, notice = capture_test_notice(report)] {
    refresh_status(*handle);
    show_overlay_state(*handle, notice.state, notice.text, true, notice.delivery);
    schedule_hide_overlay(*handle, kHideCaptureTestMs);
  });
  return report;
}

Result<std::string> paste_probe() {
  if (Result<void> pasted = paste_text(kPasteTestPhrase); !pasted) return make_error(pasted.error());
  return std::string(kPasteProbeSent);
}

void trigger_dictation(AppHandle& app) {
  AppState& state = *app.state();
  if (state.is_recording->load()) {
    stop_dictation(app, state);
  } else {
    start_dictation(app, state);
  }
}

}  // namespace velquin::commands
