// A dictation the way a user makes one: the real app runs on its own X
// display with its setup complete, speech made with espeak-ng and a scripted
// Whisper model; the test holds (or, in toggle mode, presses twice) the
// dictation key with xdotool, and the cleaned-up phrase is pasted into a
// focused GTK window. The test reads that window's text and the clipboard.
// The microphone is a simulated device playing the speech in a loop, or a
// source on a PulseAudio server of the test's own that the test speaks into
// while the key is held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "catalog/data_dirs.h"
#include "gtk_target.h"
#include "isolated_dirs.h"
#include "parakeet_fixture.h"
#include "pulse_server.h"
#include "settings/config.h"
#include "test_files.h"
#include "util/child_process.h"
#include "whisper_fixture.h"

// X11's macros (None, Bool, ...) clash with GoogleTest's names; they come last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern char** environ;

namespace velquin {
namespace {

using namespace std::chrono_literals;
using testing::clipboard_from_xclip;
using testing::loop_until;
using testing::read_file;

void run(const std::string& program, const std::vector<std::string>& args) {
  auto result = run_process(program, args);
  ASSERT_TRUE(result) << program << ": " << result.error();
  ASSERT_EQ(result->exit_code, 0) << program << ": " << result->standard_error;
}

struct Scenario {
  std::string shortcut;
  std::string mode;
  bool improve_phrasing = false;
  std::string phrase;  // what the scripted model hears, whatever is said
};

class RealDictation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display"; }

  void TearDown() override {
    if (app_pid_ > 0) {
      kill(app_pid_, SIGTERM);
      int status = 0;
      waitpid(app_pid_, &status, 0);
    }
    if (HasFailure()) std::fprintf(stderr, "--- app log ---\n%s\n", read_file(log_path()).c_str());
  }

  std::filesystem::path work() const { return home_.root(); }
  std::filesystem::path log_path() const { return work() / "app.log"; }

  // The app records from a pipe source on a server of the test's own instead
  // of the simulated device; the test speaks with `speak_into_pulse_source`.
  void use_pulse_microphone() { pulse_microphone_ = true; }

  // The final transcription uses this generated package, the preferred
  // model; the Whisper model stays for the live preview.
  void use_parakeet(const testing::ParakeetFixture& package) { parakeet_ = package; }

  void prepare(const Scenario& scenario) {
    AppConfig config;
    config.onboarding_complete = true;
    config.shortcut = scenario.shortcut;
    config.mode = scenario.mode;
    config.improve_phrasing = scenario.improve_phrasing;
    config.show_overlay = true;
    if (parakeet_) config.preferred_model_id = parakeet_->package;
    {
      std::ofstream out(config_file_path(), std::ios::binary);
      out << config_file_text(config);
    }
    testing::WhisperFixture model;
    model.phrase = scenario.phrase;
    testing::make_whisper_model(models_dir() / "ggml-base.bin", model);
    if (parakeet_) testing::make_parakeet_package(models_dir() / parakeet_->package, *parakeet_);

    // Real speech on a 48 kHz stereo microphone.
    run("espeak-ng", {"-v", "pt", "-w", (work() / "said.wav").string(),
                      "olá, tudo bem? ponto de interrogação"});
    if (pulse_microphone_) {
      ASSERT_NO_FATAL_FAILURE(serve_pulse_microphone());
    } else {
      run("sox", {(work() / "said.wav").string(), "-r", "48000", "-c", "2",
                  (work() / "speech.wav").string()});
      std::ofstream(work() / "audio.json")
          << R"({"default": 41, "devices": [{"id": 41, "name": "Built-in Microphone",)"
          << R"( "transport": "bltn", "rate": 48000, "channels": 2, "format": "f32",)"
          << R"( "interleaved": true, "source": {"wav": "speech.wav", "loop": true}}]})";
      env_.set("VELQUIN_SIM_AUDIO", (work() / "audio.json").string());
    }
    env_.unset("VELQUIN_SIM_PERMISSIONS");
    env_.set("VELQUIN_LOG", "info");
    env_.set("GGML_NO_BACKTRACE", "1");
  }

  // The server's only microphone reads a FIFO, which the test writes into.
  void serve_pulse_microphone() {
    pulse_.emplace("");
    ASSERT_EQ(pulse_->failure(), "");
    auto loaded = pulse_->load_module(
        "module-pipe-source", {"source_name=Microphone", "file=" + pulse_fifo().string(), "format=s16le",
                               "rate=48000", "channels=2", "source_properties=device.description=Microphone"});
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(pulse_->pactl({"set-default-source", "Microphone"}));
    env_.unset("VELQUIN_SIM_AUDIO");
    env_.set("XDG_RUNTIME_DIR", (pulse_->folder() / "runtime").string());
    // The speech as the source's raw samples, then a second of silence: more
    // than the FIFO holds, so once it is all written the server has read
    // every sample of the speech.
    run("sox", {(work() / "said.wav").string(), "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer",
                "-L", "-t", "raw", (work() / "speech.raw").string(), "pad", "0", "1"});
  }
  std::filesystem::path pulse_fifo() const { return pulse_->folder() / "microphone.fifo"; }

  // Once the app has begun recording from the pipe source.
  void speak_into_pulse_source(size_t after) {
    ASSERT_TRUE(logged("audio: stream reaproveitado, captura ativa", after));
    const std::string speech = read_file(work() / "speech.raw");
    ASSERT_FALSE(speech.empty());
    testing::FifoFeed feed(pulse_fifo(), std::vector<std::uint8_t>(speech.begin(), speech.end()));
  }

  void launch() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = VELQUIN_APP_PATH;
    char* argv[] = {program.data(), nullptr};
    const int spawned = posix_spawn(&app_pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
  }

  // Waits for the app to log `text` after the first `after` bytes of its log.
  bool logged(const std::string& text, size_t after = 0) {
    return loop_until([&] {
      const std::string log = read_file(log_path());
      return log.size() > after && log.find(text, after) != std::string::npos;
    });
  }
  size_t log_size() { return read_file(log_path()).size(); }
  // The rest of the first line of the log that holds `text`, from `text` on.
  std::string log_line(const std::string& text) {
    if (!logged(text)) return {};
    const std::string log = read_file(log_path());
    const size_t at = log.find(text);
    return log.substr(at, log.find('\n', at) - at);
  }

  void open_target_window() { ASSERT_TRUE(target_.open("dictation target")); }

  std::string entry_text() const { return target_.text(); }

  void xdotool(const std::vector<std::string>& args) { run("xdotool", args); }

  // The user speaks while the microphone is open.
  void speak_once_recording(size_t after) {
    ASSERT_TRUE(logged("Atalho: iniciar ditado", after));
    ASSERT_TRUE(logged("cápsula visível: Ouvindo sua voz...", after));
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    loop_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  void start_app(const Scenario& scenario) {
    prepare(scenario);
    launch();
    ASSERT_TRUE(logged("EventTap de atalho registrado no runloop."));
    ASSERT_TRUE(logged("Velquin configurado com sucesso e ativo em segundo plano."));
    open_target_window();
  }

  testing::IsolatedHome home_;
  testing::ScopedEnv env_;
  bool pulse_microphone_ = false;
  std::optional<testing::ParakeetFixture> parakeet_;
  std::optional<testing::PulseServer> pulse_;
  pid_t app_pid_ = 0;
  testing::TargetWindow target_;
};

TEST_F(RealDictation, HoldingAltGrPastesTheCleanedUpPhrase) {
  start_app({"AltGr", "push-to-talk", false, "ola vírgula tudo bem ponto de interrogação"});
  const size_t before = log_size();
  xdotool({"keydown", "Alt_R"});
  speak_once_recording(before);
  xdotool({"keyup", "Alt_R"});
  ASSERT_TRUE(loop_until([&] { return entry_text() == "ola, tudo bem?"; })) << entry_text();
  EXPECT_EQ(clipboard_from_xclip(), "ola, tudo bem?");
  EXPECT_TRUE(logged("Texto colado com sucesso na aplicação ativa."));
}

TEST_F(RealDictation, TogglePressesOfRightControlStartAndStop) {
  start_app({"ControlRight", "toggle", true, "hmm ola ola tudo bem ponto de interrogação"});
  const size_t before = log_size();
  xdotool({"key", "Control_R"});
  speak_once_recording(before);
  EXPECT_EQ(read_file(log_path()).find("Atalho: parar ditado", before), std::string::npos)
      << "the release stopped the dictation";
  xdotool({"key", "Control_R"});
  ASSERT_TRUE(loop_until([&] { return entry_text() == "Ola tudo bem?"; })) << entry_text();
  EXPECT_EQ(clipboard_from_xclip(), "Ola tudo bem?");
}

TEST_F(RealDictation, HoldingAltGrWithAPulseAudioMicrophonePastesThePhrase) {
  use_pulse_microphone();
  start_app({"AltGr", "push-to-talk", false, "ola vírgula tudo bem ponto de interrogação"});
  EXPECT_THAT(log_line("audio: servidor de som "), ::testing::EndsWith(" em " + pulse_->address()));
  const size_t before = log_size();
  xdotool({"keydown", "Alt_R"});
  ASSERT_NO_FATAL_FAILURE(speak_into_pulse_source(before));
  speak_once_recording(before);
  xdotool({"keyup", "Alt_R"});
  ASSERT_TRUE(loop_until([&] { return entry_text() == "ola, tudo bem?"; })) << entry_text();
  EXPECT_EQ(clipboard_from_xclip(), "ola, tudo bem?");
}

TEST_F(RealDictation, AParakeetPackageDictatesThroughTheRecognizer) {
  // The Whisper model would paste "ok": the text comes from the package.
  use_parakeet({"parakeet-tdt-0.6b-v3", "good", "olá vírgula tudo bem ponto de interrogação"});
  start_app({"AltGr", "push-to-talk", false, "ok"});
  const size_t before = log_size();
  xdotool({"keydown", "Alt_R"});
  speak_once_recording(before);
  xdotool({"keyup", "Alt_R"});
  ASSERT_TRUE(loop_until([&] { return entry_text() == "olá, tudo bem?"; })) << entry_text();
  EXPECT_EQ(clipboard_from_xclip(), "olá, tudo bem?");
}

}  // namespace
}  // namespace velquin
