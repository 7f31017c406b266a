// The finish pipeline: transcription and delivery on the blocking pool, the
// clean-up in between, the outcome posted to the main thread.
#include "dictation/cleanup.h"
#include "dictation/dictation.h"
#include "engine/final_transcription.h"
#include "overlay/overlay.h"
#include "paste/paste.h"
#include "status/status.h"
#include "util/logging.h"
#include "util/text.h"

namespace velquin {

namespace {

// Fire and forget: when the loop has ended nothing is shown.
void post(AppHandle& app, std::function<void(AppHandle&)> closure) {
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  app.post_to_main([handle, closure = std::move(closure)] { closure(*handle); });
}

void deliver(std::shared_ptr<FinishJob> job, std::weak_ptr<runtime::BlockingPool> weak_pool,
             std::string text) {
  const bool paste = job->auto_paste;
  auto shared_text = std::make_shared<const std::string>(std::move(text));
  std::shared_ptr<runtime::BlockingPool> pool = weak_pool.lock();
  if (!pool) {
    // The pool stopped between the two steps: the delivery task never ran.
    const std::string failure = std::string("Erro interno: ") + runtime::kTaskCancelled;
    if (paste) {
      logging::lib()->warn("Não foi possível colar automaticamente: {}", failure);
    } else {
      logging::lib()->warn("Não foi possível copiar: {}", failure);
    }
    post(*job->app, [text = *shared_text, failure](AppHandle& app) {
      show_dictation_result(app, text, failure, "copied");
    });
    return;
  }
  pool->spawn<Result<void>>(
      [paste, shared_text] { return paste ? paste_text(*shared_text) : set_clipboard_text(*shared_text); },
      [job, paste, shared_text](runtime::TaskResult<Result<void>> outcome) {
        std::optional<std::string> failure;
        if (!outcome.ok()) {
          failure = "Erro interno: " + outcome.error;
        } else if (!*outcome.value) {
          failure = outcome.value->error();
        }
        std::string delivery = paste ? "pasted" : "copied";
        if (failure) {
          if (paste) {
            logging::lib()->warn("Não foi possível colar automaticamente: {}", *failure);
            delivery = "copied";
          } else {
            logging::lib()->warn("Não foi possível copiar: {}", *failure);
          }
        }
        post(*job->app, [text = *shared_text, failure, delivery](AppHandle& app) {
          show_dictation_result(app, text, failure, delivery);
        });
      });
}

// A recording running now owns the capsule: an earlier dictation's outcome
// neither replaces its capsule nor schedules a hide that would take it away
// while the user speaks. The tooltip still tells.
void show_outcome(AppHandle& app, const std::string& state, const std::string& text,
                  std::optional<std::string> delivery, std::uint64_t hide_ms) {
  std::shared_ptr<AppState> app_state = app.state();
  if (app_state && app_state->is_recording->load()) return;
  show_overlay_state(app, state, text, true, std::move(delivery));
  schedule_hide_overlay(app, hide_ms);
}

}  // namespace

void finish_dictation(FinishJob job_value, std::shared_ptr<runtime::BlockingPool> pool) {
  auto job = std::make_shared<FinishJob>(std::move(job_value));
  pool->spawn<Result<std::string>>(
      [job] { return transcribe_final(job->engine, job->samples); },
      // Weak: queued work must not keep a stopping pool alive.
      [job, weak_pool = std::weak_ptr<runtime::BlockingPool>(pool)](
          runtime::TaskResult<Result<std::string>> transcript) {
        // The recording is no longer needed.
        std::vector<float>().swap(job->samples);
        std::optional<std::string> error;
        if (!transcript.ok()) {
          error = "Erro na tarefa de transcrição: " + transcript.error;
        } else if (!*transcript.value) {
          error = transcript.value->error();
        }
        if (error) {
          post(*job->app, [error = *error](AppHandle& app) { show_transcription_error(app, error); });
          return;
        }
        const std::string_view trimmed = text::trim(transcript.value->value());
        if (trimmed.empty()) {
          post(*job->app, [](AppHandle& app) { show_no_speech(app); });
          return;
        }
        CleanupSettings settings{job->spoken_punctuation, job->improve_phrasing,
                                 job->word_replacements};
        deliver(job, weak_pool, clean_up_text(trimmed, settings));
      });
}

void show_no_speech(AppHandle& app) {
  set_tray_tooltip(app, kNoSpeechText);
  show_outcome(app, "idle", kNoSpeechText, std::nullopt, kHideNothingHeardMs);
}

void show_transcription_error(AppHandle& app, const std::string& error) {
  logging::lib()->error("Erro na transcrição: {}", error);
  set_tray_tooltip(app, error);
  show_outcome(app, "idle", error, std::nullopt, kHideErrorMs);
}

void show_dictation_result(AppHandle& app, const std::string& text,
                           const std::optional<std::string>& warning, const std::string& delivery) {
  set_tray_tooltip(app, warning ? text + " — " + *warning : text);
  show_outcome(app, "success", text, delivery, kHideDeliveredMs);
}

}  // namespace velquin
