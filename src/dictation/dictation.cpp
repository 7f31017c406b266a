/*
 * Gates, starts and stops a dictation. A start copies the settings under their lock, turns the
 * readiness verdict into either a notice or a go-ahead, begins the capture and launches the live
 * preview under a new session number. A stop advances that same session counter, collects the
 * samples and passes them with the current settings to the finish pipeline as one job. The
 * recording flag and the session counter in the shared state tie the two halves together, and each
 * refusal is shown on both tooltip and capsule.
 */
#include "dictation/dictation.h"

#include <cstdio>
#include <cstdlib>

#include "audio/audio_worker.h"
#include "dictation/live_preview_loop.h"
#include "overlay/overlay.h"
#include "status/readiness.h"
#include "status/status.h"
#include "util/logging.h"
#include "velquin_mic.h"

namespace velquin {

namespace {

constexpr const char* kUnreadableSettings = "Não foi possível ler a configuração do Velquin.";

// The first failing check wins, so the user gets one problem at a time: with setup unfinished and
// the model missing, only the setup is reported. No value means the dictation may start.
std::optional<NotReadyReason> not_ready_reason(const Readiness& verdict) {
  if (!verdict.onboarding_complete) return NotReadyReason::setup_unfinished;
  if (!verdict.microphone_ok) return NotReadyReason::microphone_not_allowed;
  if (verdict.model_state == ModelState::missing) return NotReadyReason::model_missing;
  if (verdict.model_state == ModelState::invalid) return NotReadyReason::model_invalid;
  return std::nullopt;
}

}  // namespace

std::string recording_caption(const std::string& language) {
  return uses_portuguese(language) ? "Ouvindo sua voz..." : "Listening…";
}

std::string not_ready_text(NotReadyReason reason, bool portuguese) {
  switch (reason) {
    case NotReadyReason::setup_unfinished:
      return portuguese ? "A configuração inicial ainda não terminou."
                        : "Initial setup is not finished.";
    case NotReadyReason::microphone_not_allowed:
      return portuguese ? "O microfone não está permitido. Ative o Velquin nos Ajustes do Sistema."
                        : "The microphone is not allowed. Turn Velquin on in System Settings.";
    case NotReadyReason::model_missing:
      return portuguese ? "Baixe um modelo de voz em Ajustes para ditar."
                        : "Download a speech model in Settings to dictate.";
    case NotReadyReason::model_invalid:
      return portuguese ? "O modelo de voz está incompleto ou inválido. Baixe de novo em Ajustes."
                        : "The speech model is incomplete or invalid. Download it again in "
                          "Settings.";
  }
  // Reached only by a value outside the enumerators, which yields an empty text.
  return {};
}

void run_dictation_action(AppHandle& app, std::uint8_t action) {
  std::shared_ptr<AppState> state = app.state();
  if (!state) {
    std::fprintf(stderr, "state not managed for field `state` on command; use `manage` first\n");
    std::abort();
  }
  // Only the lowest bit is tested, so 3 starts and 2 stops.
  if (action & 1) {
    logging::lib()->info("Atalho: iniciar ditado");
    start_dictation(app, *state);
  } else {
    logging::lib()->info("Atalho: parar ditado");
    stop_dictation(app, *state);
  }
}

void start_dictation(AppHandle& app, AppState& state) {
  // The user's answer is read again with the snapshot below.
  if (microphone_status() == static_cast<std::uint8_t>(PermissionState::not_determined)) {
    velquin_request_mic_access();
  }

  AppConfig config;
  {
    // The lock is held just for the copy; the readiness check and the wait for the audio worker
    // below run without it.
    auto guard = state.config->lock();
    if (!guard) {
      logging::lib()->error("config: {}", kPoisonedLockText);
      set_tray_tooltip(app, kUnreadableSettings);
      show_overlay_state(app, "idle", kUnreadableSettings, true);
      return;
    }
    config = *guard;
  }

  const Readiness verdict = readiness(state, config, permission_snapshot());
  if (std::optional<NotReadyReason> reason = not_ready_reason(verdict)) {
    const std::string notice = not_ready_text(*reason, uses_portuguese(config.language));
    refresh_status(app);
    set_tray_tooltip(app, notice);
    logging::lib()->warn("ditado bloqueado: {}", notice);
    // The exchange comes second in the condition, so the flag is set only by a microphone refusal.
    // While it stays set, further refusals show the notice without opening the settings again.
    if (*reason == NotReadyReason::microphone_not_allowed && !state.mic_settings_opened.exchange(true)) {
      if (Result<void> opened = open_privacy_settings("microphone"); !opened) {
        logging::lib()->warn("abrir ajustes do microfone: {}", opened.error());
      }
    }
    if (*reason == NotReadyReason::setup_unfinished) app.show_onboarding_window();
    show_overlay_state(app, "idle", notice, true);
    // During unfinished setup no hide is scheduled here for the notice.
    if (config.onboarding_complete) schedule_hide_overlay(app, kHideErrorMs);
    return;
  }

  // These values stand when the second lock fails: the recording goes on with the Portuguese
  // caption and a visible capsule.
  std::string language = "pt";
  bool show_overlay = true;
  {
    auto guard = state.config->lock();
    if (guard) {
      language = guard->language;
      show_overlay = guard->show_overlay;
    }
  }
  // Shown before the capture starts because that call blocks; a failed start replaces this state
  // with "idle" and the error.
  show_overlay_state(app, "recording", recording_caption(language), show_overlay);

  if (Result<void> started = state.audio.start_recording(); !started) {
    logging::lib()->error("Falha ao iniciar gravação de áudio: {}", started.error());
    set_tray_tooltip(app, started.error());
    show_overlay_state(app, "idle", started.error(), true);
    schedule_hide_overlay(app, kHideErrorMs);
    refresh_status(app);
    return;
  }
  refresh_status(app);
  // The preview runs while this session lasts; a stop or a later start ends it.
  const std::uint64_t session = state.session_id->fetch_add(1) + 1;
  // `fetch_add` returns the old value, hence the added 1: a counter at 4 becomes 5 and the loop
  // gets session 5. Any later change of the counter makes the loop's comparison fail.
  spawn_live_preview_loop(app, state, session);
}

void stop_dictation(AppHandle& app, AppState& state) {
  // Nothing to finish: no capsule, no notice.
  if (!state.is_recording->load()) return;

  // Advanced ahead of the "transcribing" state, so a preview chunk already queued for the main
  // thread finds another session number and is dropped.
  state.session_id->fetch_add(1);
  show_overlay_state(app, "transcribing", kTranscribingText, true);

  FinishJob job;
  job.samples = state.audio.stop_recording();
  job.engine = state.engine;
  // The job shares ownership of the handle, since the pipeline goes on after this function has
  // returned.
  job.app = app.shared_from_this();
  {
    auto guard = state.config->lock();
    if (guard) {
      job.auto_paste = guard->auto_paste;
      job.spoken_punctuation = guard->spoken_punctuation;
      job.improve_phrasing = guard->improve_phrasing;
      job.word_replacements = guard->word_replacements;
    } else {
      // With the settings unreadable the recording is still finished, using these defaults and no
      // word replacements.
      job.auto_paste = true;
      job.spoken_punctuation = true;
      job.improve_phrasing = false;
    }
  }
  finish_dictation(std::move(job));
}

}  // namespace velquin
