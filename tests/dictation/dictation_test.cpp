// Dictation start and stop on a test handle, and the finish pipeline with a
// scripted Whisper model, the in-memory clipboard and keystrokes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "dictation/dictation.h"
#include "engine/model_choice.h"
#include "dictation_surfaces.h"
#include "fake_app.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "paste/paste.h"
#include "platform/paste.h"
#include "platform/tray.h"
#include "pool_hold.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::LogCapture;
using testing::ModelFile;

// Makes a 440 Hz sine at 16000 samples per second, so tone(1.0) gives 16000 samples. It is loud
// enough not to count as silence, unlike the zeros used in the silence test.
std::vector<float> tone(double seconds, float amplitude = 0.3f) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0));
  }
  return samples;
}

// Drives dictation without a microphone, a real clipboard or a real model. The surfaces and the
// isolated home are declared before the app, so they are in place when it is built.
class Dictation : public ::testing::Test {
 protected:
  // The overlay-state payloads sent so far.
  std::vector<nlohmann::ordered_json> states() { return testing::overlay_states(*app_); }
  std::string last_tooltip() { return surfaces_.last_tooltip(); }
  // Moves the clock by `delay` and tells whether a capsule hide came due by
  // then.
  bool hide_due_after(std::chrono::milliseconds delay) {
    return testing::hides_after(*app_, delay) > 0;
  }

  // A scripted model saying `phrase` as the models directory's fallback.
  void scripted_model(const std::string& phrase) {
    testing::WhisperFixture fixture;
    fixture.phrase = phrase;
    testing::make_whisper_model(models_dir() / "ggml-base.bin", fixture);
    clear_installed_cache();
  }

  // Fields not set here keep their defaults: automatic paste and spoken punctuation on, phrasing
  // off. Tests that need something else change the job before passing it to finish.
  FinishJob job(std::vector<float> samples) {
    FinishJob j;
    j.app = app_;
    j.engine = app_->state()->engine;
    j.samples = std::move(samples);
    return j;
  }
  // Runs the pipeline and the one closure it posts.
  void finish(FinishJob j) {
    // The transcription runs on a pool thread and posts its outcome to the app. Running that one
    // closure before returning lets tests read the clipboard, overlay and tooltip straight away.
    finish_dictation(std::move(j), pool_);
    app_->run_posted(1);
  }

  testing::DictationSurfaces surfaces_;
  testing::IsolatedHome home_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  // A reference to the pointer in surfaces_, not a second owner, so both names lead to the same
  // fake.
  std::shared_ptr<platform::SimPasteSystem>& paste_ = surfaces_.paste;
  std::shared_ptr<runtime::BlockingPool> pool_ = std::make_shared<runtime::BlockingPool>(2);
  LogCapture log_;
};

// ---- start refusals -------------------------------------------------------

struct Refusal {
  const char* name;
  // Written as "name:status"; an empty string sets nothing, and the microphone then does not stop
  // the start.
  const char* permissions;
  bool onboarding_complete;
  ModelFile model;
  const char* language;
  std::string text;
  // False for the setup refusals only: their notice stays up, while the others are hidden after a
  // delay.
  bool hide_scheduled;
};

// Each row must end in one idle state whose text also reaches the tooltip and the log. "pt" and
// "PT-br" get Portuguese; "en", "es" and "multi" get English.
TEST_F(Dictation, StartRefusalsSayWhyInTheUsersLanguage) {
  const std::vector<Refusal> cases = {
      {"setup", "", false, ModelFile::valid, "en", "Initial setup is not finished.", false},
      {"setup pt", "", false, ModelFile::valid, "PT-br",
       "A configuração inicial ainda não terminou.", false},
      {"microphone", "microphone:denied", true, ModelFile::valid, "multi",
       "The microphone is not allowed. Turn Velquin on in System Settings.", true},
      {"microphone pt", "microphone:restricted", true, ModelFile::valid, "pt",
       "O microfone não está permitido. Ative o Velquin nos Ajustes do Sistema.", true},
      {"no model", "", true, ModelFile::none, "es",
       "Download a speech model in Settings to dictate.", true},
      {"no model pt", "", true, ModelFile::none, "pt",
       "Baixe um modelo de voz em Ajustes para ditar.", true},
      {"invalid model", "", true, ModelFile::invalid, "en",
       "The speech model is incomplete or invalid. Download it again in Settings.", true},
      {"invalid model pt", "", true, ModelFile::invalid, "pt",
       "O modelo de voz está incompleto ou inválido. Baixe de novo em Ajustes.", true},
      // Refused by its header before anything records or loads it.
      {"model with a bad header", "", true, ModelFile::bad_header, "pt",
       "O modelo de voz está incompleto ou inválido. Baixe de novo em Ajustes.", true},
      {"cut-off model", "", true, ModelFile::cut_off, "en",
       "The speech model is incomplete or invalid. Download it again in Settings.", true},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each row, so states() holds only what this row sent. The home is shared, so
    // put_model has to replace the file left by the row before.
    app_ = std::make_shared<FakeApp>();
    testing::SimulatedPermissions permissions(c.permissions);
    testing::put_model(c.model);
    app_->edit_config([&](AppConfig& config) {
      config.onboarding_complete = c.onboarding_complete;
      config.language = c.language;
    });
    LogCapture log;
    start_dictation(*app_, *app_->state());

    const auto sent = states();
    // Exactly one state means that no "recording" capsule was shown before the refusal.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), nlohmann::ordered_json({{"state", "idle"}, {"text", c.text}}).dump());
    EXPECT_EQ(last_tooltip(), c.text);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "velquin_lib", "ditado bloqueado: " + c.text));
    EXPECT_NE(app_->state()->status_code.load(), 0) << "the status line was refreshed";
    // This handle has no shell: the setup window is asked for and cannot come.
    EXPECT_EQ(log.contains(spdlog::level::err, "velquin_lib",
                           "Não foi possível abrir a configuração inicial."),
              !c.onboarding_complete);
    // Comes last because it moves the clock.
    EXPECT_EQ(hide_due_after(4200ms), c.hide_scheduled);
  }
}

// Every refusal is shown, but the settings pane opens once: the first refusal sets
// mic_settings_opened, and later ones see it and leave the pane alone.
TEST_F(Dictation, TheMicrophonePaneOpensForTheFirstRefusalOnly) {
  testing::SimulatedPermissions permissions("microphone:denied");
  testing::put_model(ModelFile::valid);
  LogCapture log;
  start_dictation(*app_, *app_->state());
  start_dictation(*app_, *app_->state());
  EXPECT_TRUE(app_->state()->mic_settings_opened.load());
  // permissions() returns the general interface; the cast reaches the simulated layer, which
  // records the opened panes.
  auto layer = std::dynamic_pointer_cast<platform::SimPermissions>(platform::permissions());
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->opened_panes(),
            std::vector<std::string>{"x-apple.systempreferences:com.apple.settings."
                                     "PrivacySecurity.extension?Privacy_Microphone"});
  EXPECT_EQ(states().size(), 2u);
  EXPECT_TRUE(hide_due_after(4200ms));

  // A pane that cannot be opened is only logged.
  app_->state()->mic_settings_opened.store(false);
  layer->fail_opening_panes("sem painel");
  start_dictation(*app_, *app_->state());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "velquin_lib",
                           "abrir ajustes do microfone: Não foi possível abrir os Ajustes do "
                           "Sistema: sem painel"));
}

// The permission goes from undecided to granted when asked, so the start passes that check and
// fails only when it sends the command to the audio queue.
TEST_F(Dictation, AnUndecidedMicrophoneIsAskedFirstAndACaptureFailureIsReported) {
  testing::SimulatedPermissions permissions("microphone:not_determined>granted");
  testing::put_model(ModelFile::valid);
  // With the capsule off the notices are for the tray, as the log line says, yet both states are
  // still sent.
  app_->edit_config([](AppConfig& config) { config.show_overlay = false; });
  // The key is registered: the status refresh shows no key notice.
  app_->state()->key_registered->store(true);
  LogCapture log;
  // Nobody serves this state's audio queue.
  start_dictation(*app_, *app_->state());
  const std::string error = "Erro ao enviar comando de gravação: sending on a closed channel";
  const auto sent = states();
  // "Recording" is announced before the command is sent, so a failed send has to take it back with
  // an idle state carrying the error.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["state"], "recording");
  EXPECT_EQ(sent[0]["text"], "Ouvindo sua voz...");
  EXPECT_EQ(sent[1]["state"], "idle");
  EXPECT_EQ(sent[1]["text"], error);
  EXPECT_TRUE(log.contains(spdlog::level::info, "velquin_lib",
                           "aviso só na bandeja (cápsula desligada): Ouvindo sua voz..."));
  EXPECT_TRUE(log.contains(spdlog::level::err, "velquin_lib",
                           "Falha ao iniciar gravação de áudio: " + error));
  // A start that failed must not count as a session.
  EXPECT_EQ(app_->state()->session_id->load(), 0u);
  EXPECT_TRUE(hide_due_after(4200ms));
}

// Stopping without a recording must not start the finish pipeline: no state is sent, nothing is
// posted and the session number stays 0.
TEST_F(Dictation, AStopWithNothingRecordingDoesNothing) {
  stop_dictation(*app_, *app_->state());
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(app_->state()->session_id->load(), 0u);
  EXPECT_EQ(app_->posted_count(), 0u);
}

// ---- finish pipeline ------------------------------------------------------

TEST_F(Dictation, PastesTheCleanedUpText) {
  // The spoken words become marks and the spaces before them go, so the paste is "ola, tudo bem?".
  scripted_model("ola vírgula tudo bem ponto de interrogação");
  finish(job(tone(1.0)));
  EXPECT_THAT(paste_->pasted(), ::testing::ElementsAre("ola, tudo bem?"));
  ASSERT_FALSE(states().empty());
  // Compared as text, so the order of the keys is checked too.
  EXPECT_EQ(states().back().dump(),
            R"({"state":"success","text":"ola, tudo bem?","delivery":"pasted"})");
  EXPECT_EQ(last_tooltip(), "ola, tudo bem?");
  EXPECT_TRUE(hide_due_after(5200ms));
}

TEST_F(Dictation, AnEarlierOutcomeLeavesARunningRecordingsCapsuleAlone) {
  scripted_model("ola");
  // The next dictation is being recorded, its capsule on screen.
  app_->state()->is_recording->store(true);
  finish(job(tone(1.0)));
  show_no_speech(*app_);
  show_transcription_error(*app_, "falhou");

  // Each is still delivered and told on the tooltip...
  EXPECT_THAT(paste_->pasted(), ::testing::ElementsAre("ola"));
  // The tooltip has no owner to protect, so all three outcomes appear there in order.
  EXPECT_THAT(surfaces_.tray->tooltips(), ::testing::ElementsAre("ola", kNoSpeechText, "falhou"));
  // ...but none takes the capsule, and no hide of theirs comes due.
  EXPECT_TRUE(states().empty());
  // A hide scheduled by an old outcome would take the new recording's capsule off the screen.
  EXPECT_FALSE(hide_due_after(5200ms));

  // Once the recording is over, outcomes show as before.
  app_->state()->is_recording->store(false);
  show_no_speech(*app_);
  EXPECT_EQ(states().back()["text"], kNoSpeechText);
  EXPECT_TRUE(hide_due_after(2400ms));
}

// The job carries its own settings, so what it holds decides the result. With spoken punctuation
// off "ponto" stays a word, the blank replacement is skipped, and with automatic paste off the
// text goes to the clipboard without any keystroke.
TEST_F(Dictation, SettingsFrozenInTheJobDecideTheCleanUpAndTheDelivery) {
  scripted_model("abri um pull request ponto");
  FinishJob j = job(tone(1.0));
  j.auto_paste = false;
  j.spoken_punctuation = false;
  j.word_replacements = {{"pull request", "PR"}, {"  ", "x"}};
  finish(std::move(j));
  EXPECT_EQ(paste_->clipboard(), "abri um PR ponto");
  EXPECT_TRUE(paste_->key_events().empty());
  EXPECT_EQ(states().back()["delivery"], "copied");
}

// Pasting writes the clipboard first. When that write is refused no keys are sent, since they
// would paste whatever was there before. The warning goes to the log and the tooltip, not into the
// overlay payload.
TEST_F(Dictation, AFailedPasteIsReportedAsCopiedWithItsWarning) {
  scripted_model("ola");
  paste_->fail_writes("recusado");
  finish(job(tone(1.0)));
  const std::string warning = "Falha ao definir texto na área de transferência: recusado";
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "velquin_lib",
                            "Não foi possível colar automaticamente: " + warning));
  EXPECT_EQ(last_tooltip(), "ola — " + warning);
  EXPECT_EQ(states().back().dump(), R"({"state":"success","text":"ola","delivery":"copied"})");
  EXPECT_TRUE(paste_->key_events().empty());
}

// The same refused write with automatic paste off: only the log wording differs from the paste
// case.
TEST_F(Dictation, AFailedCopyKeepsItsWarning) {
  scripted_model("ola");
  paste_->fail_writes("recusado");
  FinishJob j = job(tone(1.0));
  j.auto_paste = false;
  finish(std::move(j));
  const std::string warning = "Falha ao definir texto na área de transferência: recusado";
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "velquin_lib", "Não foi possível copiar: " + warning));
  EXPECT_EQ(last_tooltip(), "ola — " + warning);
  EXPECT_EQ(states().back()["delivery"], "copied");
}

// Phrasing removes "hmm" and leaves an empty text. It still ends as a success, but the clipboard
// is not written and no key is sent, so the user's own clipboard content stays.
TEST_F(Dictation, FillersOnlyAreStillDeliveredAsAnEmptyText) {
  scripted_model("hmm");
  FinishJob j = job(tone(1.0));
  j.improve_phrasing = true;
  finish(std::move(j));
  EXPECT_EQ(states().back().dump(), R"({"state":"success","text":"","delivery":"pasted"})");
  EXPECT_TRUE(paste_->writes().empty());
  EXPECT_TRUE(paste_->key_events().empty());
}

TEST_F(Dictation, SilenceIsNothingHeard) {
  scripted_model("ola");
  // One second of zeros. The model is scripted to say "ola", so the outcome comes from the silent
  // samples and not from a model with nothing to say.
  finish(job(std::vector<float>(16000, 0.0f)));
  EXPECT_EQ(states().back().dump(),
            R"({"state":"idle","text":"Não ouvi nada. Fale mais perto do microfone."})");
  EXPECT_EQ(last_tooltip(), kNoSpeechText);
  EXPECT_TRUE(paste_->writes().empty());
  EXPECT_TRUE(hide_due_after(2400ms));
}

TEST_F(Dictation, ATranscriptionErrorIsShown) {
  // No model was written for this test, so the engine's own error is what reaches the log, the
  // overlay and the tooltip.
  finish(job(tone(1.0)));
  const std::string error = "Modelo de voz não encontrado. Baixe-o em Ajustes.";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "velquin_lib", "Erro na transcrição: " + error));
  EXPECT_EQ(states().back().dump(), nlohmann::ordered_json({{"state", "idle"}, {"text", error}}).dump());
  EXPECT_EQ(last_tooltip(), error);
  EXPECT_TRUE(hide_due_after(4200ms));
}

// The outcome must be told even when the transcription never ran: a cancelled task still posts its
// closure, with the pool's error behind the prefix.
TEST_F(Dictation, AFailedTranscriptionTaskIsReported) {
  auto pool = std::make_shared<runtime::BlockingPool>(1);
  // Keeps the only thread busy, so the pipeline's task is still queued when
  // the pool stops.
  testing::PoolThreadHold hold(*pool);
  finish_dictation(job(tone(1.0)), pool);
  // Stopping the pool joins its busy thread, so it would block this one until the hold is
  // released. It therefore runs on a thread of its own.
  std::thread stopper([&] { pool.reset(); });
  // Must come before the release. The cancelled task's closure arrives while the pool thread is
  // still held; releasing first could let the queued task run instead of being cancelled.
  app_->run_posted(1);
  hold.release();
  stopper.join();
  EXPECT_EQ(states().back()["text"], "Erro na tarefa de transcrição: task was cancelled");
}

}  // namespace
}  // namespace velquin
