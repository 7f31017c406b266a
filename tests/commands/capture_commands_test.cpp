// The capture test of the first-run setup and the trigger command, on a test
// handle: refusals and their notices, a test recorded by a simulated
// microphone and transcribed by a scripted model, and the capsule's hides on
// the fake clock.
#include "commands/capture_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "audio_fixtures.h"
#include "dictation/dictation.h"
#include "engine/model_choice.h"
#include "dictation_surfaces.h"
#include "fake_app.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "patience.h"
#include "platform/permissions.h"
#include "pool_hold.h"
#include "runtime/blocking_pool.h"
#include "status/status.h"
#include "util/text.h"
#include "velquin_mic.h"
#include "whisper_fixture.h"

namespace velquin {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::LogCapture;
using testing::ModelFile;

constexpr const char* kPhrase = "ola";  // one of the generated scripted models
// 16 kHz buffers of 512 frames: 0.1 s and more, loud enough to be heard.
constexpr std::size_t kHeardBuffers = 32;

// Tests begin with a handle whose audio queue nobody serves, which is enough for refusals. Those
// that record call with_microphone, which swaps in a handle over a live worker thread, and
// TearDown then has to see that thread end before the clock and audio layer it uses are destroyed.
class CaptureCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    // Set only by with_microphone; the other tests have no worker to wait for.
    if (worker_exited_) {
      // Closures left unrun hold the handle, and through it the worker's queue.
      app_->drop_posted(0);
      app_.reset();
      // The worker leaves once the last handle on its queue is gone. The wait is bounded, so a
      // handle that is still held somewhere fails the test instead of hanging it.
      EXPECT_EQ(worker_exited_->wait_for(velquin::testing::patience()), std::future_status::ready);
    }
  }

  // The handle over a state whose audio worker records a simulated 16 kHz
  // microphone, with the stream already open, so a start needs no probe. The
  // key is registered, so no status refresh brings the key's notice.
  void with_microphone() {
    using namespace audio::testing;
    // With manual delivery, samples arrive only when a test pumps them, so the counts are exact.
    // The device already runs at 16 kHz, and a pumped buffer of 512 frames adds 512 samples to the
    // report.
    hal_ = std::make_shared<SimAudioHal>(
        table(41, {device(41, "Mic", platform::kAudioDeviceTransportTypeBuiltIn,
                          SimSource::tone(440, 0.3), 16000)}),
        SimAudioHal::Delivery::manual);
    audio::AudioWorkerOptions options;
    options.hal = hal_;
    // The worker keeps a pointer to the fixture's clock, which therefore has to outlive it.
    options.clock = &audio_clock_;
    options.on_exit = [this] { worker_exit_.set_value(); };
    // A promise gives out its future once and can be set once, so a test may call with_microphone
    // a single time.
    worker_exited_ = worker_exit_.get_future();
    audio::SpawnedAudioWorker worker = audio::spawn_audio_worker(std::move(options));
    // The warm-up is only queued here. The probe driver then feeds the stream, and the snapshot,
    // being answered by the same worker, returns after the warm-up has been dealt with.
    ASSERT_TRUE(worker.service.warm_up());
    ProbeDriver(*hal_, audio_clock_).probe(41, 2);
    (void)worker.service.snapshot();  // the warm-up has been handled
    app_ = std::make_shared<FakeApp>(std::make_shared<AppState>(
        worker.service, worker.is_recording,
        build_speech_engine(models_dir(), "pt", false, ""), testing::setup_done()));
    app_->state()->key_registered->store(true);
  }

  // Writes a model that answers with kPhrase whatever it hears. The cache of installed models is
  // cleared afterwards, so the next lookup sees the new file even if an earlier one found none.
  void scripted_model() {
    testing::WhisperFixture fixture;
    fixture.phrase = kPhrase;
    testing::make_whisper_model(models_dir() / "ggml-base.bin", fixture);
    clear_installed_cache();
  }

  // The overlay's payloads in the order they were sent, as text, so a comparison also covers the
  // order of the keys and any extra field.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& payload : testing::overlay_states(*app_)) out.push_back(payload.dump());
    return out;
  }
  // Built with ordered_json because the plain type would sort the keys, and the comparison is made
  // on the dumped text.
  static std::string idle(const std::string& text) {
    return nlohmann::ordered_json({{"state", "idle"}, {"text", text}}).dump();
  }
  std::string last_tooltip() { return surfaces_.last_tooltip(); }
  // Moves the fake clock on by the span and counts the hides that fell due. Calls add up: 4199 ms
  // and then 1 ms reach 4200.
  int hides_after(std::chrono::milliseconds span) { return testing::hides_after(*app_, span); }

  testing::DictationSurfaces surfaces_;
  testing::IsolatedHome home_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  FakeClock audio_clock_;
  std::shared_ptr<platform::SimAudioHal> hal_;
  std::promise<void> worker_exit_;
  std::optional<std::future<void>> worker_exited_;
  LogCapture log_;
};

// ---- start_capture_test ---------------------------------------------------

TEST_F(CaptureCommands, ABlockedTestSaysWhyAndHidesAfter4200Ms) {
  // The expected texts also fix the choice of language: "PT-BR" and "pt" get Portuguese, while
  // "es" and "multi" get English like "en".
  const struct {
    const char* name;
    const char* permissions;
    bool onboarding_complete;
    ModelFile model;
    const char* language;
    std::string text;
  } cases[] = {
      {"microphone", "microphone:denied", true, ModelFile::valid, "en",
       "The microphone is not allowed. Turn Velquin on in System Settings."},
      // The microphone comes before the model, and setup plays no part.
      {"microphone pt", "microphone:restricted", false, ModelFile::none, "PT-BR",
       "O microfone não está permitido. Ative o Velquin nos Ajustes do Sistema."},
      {"no model", "", true, ModelFile::none, "es",
       "Download a speech model in Settings to dictate."},
      {"no model pt", "", false, ModelFile::none, "pt",
       "Baixe um modelo de voz em Ajustes para ditar."},
      {"invalid model", "", true, ModelFile::invalid, "multi",
       "The speech model is incomplete or invalid. Download it again in Settings."},
      {"cut-off model pt", "", true, ModelFile::cut_off, "pt",
       "O modelo de voz está incompleto ou inválido. Baixe de novo em Ajustes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each case empties the list of payloads and sets the status code back to
    // zero, which the checks below count on.
    app_ = std::make_shared<FakeApp>();
    testing::SimulatedPermissions permissions(c.permissions);
    testing::put_model(c.model);
    app_->edit_config([&](AppConfig& config) {
      config.onboarding_complete = c.onboarding_complete;
      config.language = c.language;
      config.show_overlay = false;  // the notice shows all the same
    });
    LogCapture log;

    Result<void> started = commands::start_capture_test(*app_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.text);
    EXPECT_EQ(states(), std::vector<std::string>{idle(c.text)});
    // A dictation's notice would be logged as tray-only with the capsule turned off. The missing
    // line shows that the test's notice went to the capsule in spite of the setting.
    EXPECT_FALSE(log.contains(spdlog::level::info, "velquin_lib",
                              "aviso só na bandeja (cápsula desligada): " + c.text));
    EXPECT_EQ(last_tooltip(), c.text);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "velquin_lib", "teste de captura bloqueado: " + c.text));
    EXPECT_EQ(app_->state()->status_code.load(), 0) << "the status line is not refreshed";
    // The two calls close in on the delay from both sides: nothing at 4199 ms, one hide at 4200.
    EXPECT_EQ(hides_after(4199ms), 0);
    EXPECT_EQ(hides_after(1ms), 1);
  }
}

TEST_F(CaptureCommands, TheMicrophonePaneOpensOnceWithADictationsRefusal) {
  testing::SimulatedPermissions permissions("microphone:denied");
  testing::put_model(ModelFile::valid);
  // The refused dictation opens the settings pane and leaves a flag in the state. The two capture
  // tests that follow find the flag set, so the count stays at one.
  start_dictation(*app_, *app_->state());
  ASSERT_FALSE(commands::start_capture_test(*app_));
  ASSERT_FALSE(commands::start_capture_test(*app_));
  auto layer = std::dynamic_pointer_cast<platform::SimPermissions>(platform::permissions());
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->opened_panes().size(), 1u);

  // A pane that cannot be opened is only logged.
  app_->state()->mic_settings_opened.store(false);
  layer->fail_opening_panes("sem painel");
  // With the flag cleared the pane is tried again and fails, yet the command still returns its
  // ordinary refusal.
  ASSERT_FALSE(commands::start_capture_test(*app_));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "velquin_lib",
                            "abrir ajustes do microfone: Não foi possível abrir os Ajustes do "
                            "Sistema: sem painel"));
}

TEST_F(CaptureCommands, WhileSomethingRecordsTheTestIsRefusedBeforeAnyPrompt) {
  testing::SimulatedPermissions permissions("microphone:not_determined>granted");
  testing::put_model(ModelFile::valid);
  // The flag is set by hand; no audio is being recorded behind it.
  app_->state()->is_recording->store(true);
  Result<void> started = commands::start_capture_test(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), commands::kRecordingInProgress);
  // The simulated answer to a prompt would be "granted". That the state is still undecided proves
  // that the user was not asked.
  EXPECT_EQ(velquin_mic_authorization(), VELQUIN_MIC_NOT_DETERMINED);
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(surfaces_.tray->tooltips().empty());
}

TEST_F(CaptureCommands, UnreadableSettingsAndAFailedCaptureShowTheirTextWithoutAHide) {
  testing::SimulatedPermissions permissions("");
  testing::put_model(ModelFile::valid);
  const std::string closed = "Erro ao enviar comando de gravação: sending on a closed channel";
  const struct {
    const char* name;
    bool poisoned;
    std::string text;
    std::string logged;
  } cases[] = {
      {"poisoned settings", true, kUnreadableSettingsTooltip,
       std::string("config: ") + kPoisonedLockText},
      // Nobody serves this state's audio queue.
      {"no audio worker", false, closed, "teste de captura: " + closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeApp>();
    if (c.poisoned) {
      // The exception leaves the block while the lock is held, which poisons it: later readers get
      // an error instead of settings a writer may have left half changed.
      try {
        auto config = app_->state()->config->lock();
        throw std::runtime_error("a writer failed");
      } catch (const std::runtime_error&) {
      }
    }
    LogCapture log;
    Result<void> started = commands::start_capture_test(*app_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.text);
    // Nothing said "recording" before the failure.
    EXPECT_EQ(states(), std::vector<std::string>{idle(c.text)});
    EXPECT_EQ(last_tooltip(), c.text);
    EXPECT_TRUE(log.contains(spdlog::level::err, "velquin_lib", c.logged));
    EXPECT_EQ(app_->state()->status_code.load(), 0);
    // An hour on the fake clock costs no real time and shows that no hide was scheduled at all,
    // rather than a later one.
    EXPECT_EQ(hides_after(1h), 0);
  }
}

TEST_F(CaptureCommands, AStartedTestRecordsUntilItsFinishAndASecondStartIsRefused) {
  testing::SimulatedPermissions permissions("");
  testing::put_model(ModelFile::valid);
  with_microphone();
  app_->edit_config([](AppConfig& config) {
    config.onboarding_complete = false;  // the test is part of the setup
    config.language = "en";
    config.show_overlay = false;
  });
  LogCapture log;
  ASSERT_TRUE(commands::start_capture_test(*app_));
  EXPECT_TRUE(app_->state()->is_recording->load());
  EXPECT_EQ(states(), std::vector<std::string>{R"({"state":"recording","text":"Listening…"})"});
  EXPECT_FALSE(log.contains(spdlog::level::info, "velquin_lib",
                            "aviso só na bandeja (cápsula desligada): Listening…"));
  EXPECT_EQ(app_->state()->status_code.load(), static_cast<std::uint8_t>(DictationStatus::recording));
  EXPECT_EQ(app_->state()->session_id->load(), 0u) << "no live preview runs";

  // Four buffers before the refused start and one after it give the 5 * 512 = 2560 samples checked
  // below. Had the second start begun a new recording, the report would hold only the last 512.
  hal_->pump(41, 4);
  Result<void> again = commands::start_capture_test(*app_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), commands::kRecordingInProgress);
  // The first recording goes on with what it had.
  hal_->pump(41, 1);
  Result<CaptureReport> report = commands::finish_capture_test(*app_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->sample_count, 5u * 512);
  EXPECT_FALSE(app_->state()->is_recording->load());
}

// ---- finish_capture_test --------------------------------------------------

TEST_F(CaptureCommands, AFinishedTestReportsWhatWasHeardAndHidesAfter3200Ms) {
  const std::string missing = "Modelo de voz não encontrado. Baixe-o em Ajustes.";
  // A model that is gone by the end is reported inside a successful result, next to the samples
  // that were heard. A finish without a start is no error either: it reports zero samples and the
  // "heard nothing" notice.
  const struct {
    const char* name;
    bool started;
    bool model_at_finish;
    std::string transcript;
    bool heard;
    std::size_t sample_count;
    std::optional<std::string> error;
    std::string notice;
  } cases[] = {
      {"words heard", true, true, kPhrase, true, kHeardBuffers * 512, std::nullopt,
       nlohmann::ordered_json({{"state", "success"}, {"text", kPhrase}, {"delivery", "test"}}).dump()},
      {"model removed after the start", true, false, "", true, kHeardBuffers * 512, missing,
       idle(missing)},
      {"no start", false, true, "", false, 0, std::nullopt, idle(commands::kHeardNothing)},
  };
  testing::SimulatedPermissions permissions("");
  // One worker and one handle serve all the cases, so the payloads pile up and each case counts
  // from where the previous one stopped.
  with_microphone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated in each pass because the second case removes the model.
    scripted_model();
    if (c.started) {
      ASSERT_TRUE(commands::start_capture_test(*app_));
      // 32 buffers of 512 frames are 16384 samples, a little over one second at 16 kHz.
      hal_->pump(41, kHeardBuffers);
    }
    if (!c.model_at_finish) testing::put_model(ModelFile::none);
    // Counted after the start, so the "recording" payload is not taken for the notice of the
    // finish.
    const std::size_t sent = states().size();

    Result<CaptureReport> report = commands::finish_capture_test(*app_);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(text::trim(report->transcript), c.transcript);
    EXPECT_EQ(report->heard, c.heard);
    EXPECT_EQ(report->sample_count, c.sample_count);
    EXPECT_EQ(report->error, c.error);

    // The notice comes through the main thread, with the status refreshed.
    app_->state()->status_code.store(0);
    // The command has only posted its notice; nothing shows until this runs the one waiting
    // closure in place of the main loop. The status code was zeroed before it, so a non-zero value
    // afterwards comes from this refresh.
    app_->run_posted(1);
    ASSERT_EQ(states().size(), sent + 1);
    EXPECT_EQ(states().back(), c.notice);
    EXPECT_NE(app_->state()->status_code.load(), 0);
    // Counted from the moment the notice was shown: none at 3199 ms, one at 3200.
    EXPECT_EQ(hides_after(3199ms), 0);
    EXPECT_EQ(hides_after(1ms), 1);
  }
}

// The pool stops before the transcription runs: the test's report is the
// task's own failure, with the test's context.
TEST_F(CaptureCommands, AFailedTranscriptionTaskIsReported) {
  testing::SimulatedPermissions permissions("");
  with_microphone();
  scripted_model();
  ASSERT_TRUE(commands::start_capture_test(*app_));
  hal_->pump(41, kHeardBuffers);

  auto pool = std::make_shared<runtime::BlockingPool>(1);
  // Taken before the other thread resets the pointer, since the pointer may already be null when
  // the command is called.
  runtime::BlockingPool& stopping_pool = *pool;
  // The pool's end waits for its only thread, so the transcription is
  // cancelled whether it was queued before the end or comes during it.
  testing::PoolThreadHold hold(*pool);
  // The pool's destructor runs on this thread and waits there for the held worker, while the test
  // goes on to finish the capture.
  std::thread stopper([&] { pool.reset(); });
  Result<CaptureReport> report = commands::finish_capture_test(*app_, stopping_pool);
  // Released after the command has returned; any earlier, and the freed thread could pick up the
  // transcription and complete it. The join needs the release first, or it would wait for ever.
  hold.release();
  stopper.join();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Falha ao transcrever o teste: task was cancelled");
}

// ---- trigger_dictation ----------------------------------------------------

TEST_F(CaptureCommands, TriggerStartsADictationOrStopsWhatRecordsIntoOne) {
  testing::SimulatedPermissions permissions("");
  with_microphone();
  app_->edit_config([](AppConfig& config) { config.language = "en"; });
  // Nothing records: a start, refused here for the missing model.
  commands::trigger_dictation(*app_);
  // The start gets as far as the model check and ends in a refusal, which leaves nothing recording
  // for the next part.
  EXPECT_EQ(states(), std::vector<std::string>{idle("Download a speech model in Settings to dictate.")});

  // A capture test records: the trigger stops it and dictates its samples.
  scripted_model();
  ASSERT_TRUE(commands::start_capture_test(*app_));
  hal_->pump(41, kHeardBuffers);
  commands::trigger_dictation(*app_);
  EXPECT_FALSE(app_->state()->is_recording->load());
  // The capture test took no session number and neither did the refused start, so this first one
  // belongs to the dictation that the trigger made from the recording.
  EXPECT_EQ(app_->state()->session_id->load(), 1u);
  ASSERT_EQ(states().back(), R"({"state":"transcribing","text":"Transcrevendo..."})");
  // The transcript is delivered by a closure on the main thread, so the success payload and the
  // paste appear only after it has run.
  app_->run_posted(1);
  // The delivery is "pasted" where a finished capture test has "test": the same samples now end as
  // text in the target application.
  EXPECT_EQ(states().back(),
            nlohmann::ordered_json({{"state", "success"}, {"text", kPhrase}, {"delivery", "pasted"}}).dump());
  EXPECT_EQ(surfaces_.paste->pasted(), std::vector<std::string>{kPhrase});
}

}  // namespace
}  // namespace velquin
