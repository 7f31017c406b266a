// From the key's release to the text on the clipboard, stage by stage, for a
// 10 s dictation with the scripted Whisper model:
//   stop         the audio worker's Stop: taking 10 s of 48 kHz stereo
//                capture and resampling it (the main thread waits for this)
//   resampling   to_16k alone on the same recording
//   speech gate  the gate over the 16 kHz samples
//   transcription transcribe_final (gate included), the model already loaded
//   clean-up     every text pass, improve_phrasing on
//   paste        paste_text on the in-memory clipboard with an instant
//                clock: the work beyond its fixed 46 ms keystroke pacing
//   pool hops    two trips through the blocking pool with their completions
// The aim is everything but the transcription under 30 ms.
//
// Run: build/bench/dictation/finish_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include "audio/pcm.h"
#include "catalog/data_dirs.h"
#include "dictation/cleanup.h"
#include "engine/final_transcription.h"
#include "engine/model_choice.h"
#include "engine/speech_engine.h"
#include "paste/paste.h"
#include "pumped_audio_worker.h"
#include "platform/paste.h"
#include "runtime/blocking_pool.h"
#include "util/child_process.h"
#include "util/clock.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPhrase =
    "hmm ola vírgula tudo bem ponto de interrogação eu eu acho que sim ponto final";
constexpr std::size_t kDeviceRate = 48000;
constexpr std::size_t kSeconds = 10;

// Sleeps end at once: time jumps to the deadline.
class InstantClock final : public Clock {
 public:
  time_point now() const override { return time_point(elapsed_.load()); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return true;
    if (deadline.time_since_epoch() > elapsed_.load()) elapsed_.store(deadline.time_since_epoch());
    return ready();
  }

 private:
  std::atomic<duration> elapsed_{duration::zero()};
};

std::vector<float> speech_like(std::size_t count, double rate) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    // A 4 Hz syllable envelope over a 220 Hz voice.
    samples[i] = static_cast<float>(0.2 * std::fabs(std::sin(2 * M_PI * 4 * t)) *
                                    std::sin(2 * M_PI * 220 * t));
  }
  return samples;
}

struct Setup {
  fs::path root;
  SpeechEngine engine;
  std::vector<float> device_samples = speech_like(kDeviceRate * kSeconds, kDeviceRate);
  std::vector<float> samples16k = audio::to_16k(device_samples, kDeviceRate);

  Setup() {
    char pattern[] = "/tmp/velquin-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    ::setenv("VELQUIN_DATA_DIR", root.c_str(), 1);
    ::setenv("GGML_NO_BACKTRACE", "1", 0);
    const fs::path model = models_dir() / "ggml-base.bin";
    auto made = run_process(VELQUIN_BENCH_PYTHON,
                            {VELQUIN_WHISPER_FIXTURE_SCRIPT, model.string(), "--phrase", kPhrase});
    if (!made || made->exit_code != 0) throw std::runtime_error("model generator failed");
    clear_installed_cache();
    engine = build_speech_engine(models_dir(), "pt", false, "");
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_Stop(benchmark::State& state) {
  bench::PumpedAudioWorker worker;
  for (auto _ : state) {
    state.PauseTiming();
    worker.record(kSeconds);
    state.ResumeTiming();
    std::vector<float> samples = worker.service().stop_recording();
    benchmark::DoNotOptimize(samples.data());
  }
}

void BM_Resampling(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    std::vector<float> samples = audio::to_16k(s.device_samples, kDeviceRate);
    benchmark::DoNotOptimize(samples.data());
  }
}

void BM_SpeechGate(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    SpeechGate gate = speech_gate(s.samples16k);
    benchmark::DoNotOptimize(gate.samples.data());
  }
}

void BM_Transcription(benchmark::State& state) {
  Setup& s = setup();
  if (!transcribe_final(s.engine, s.samples16k)) {  // the first load outside the timing
    state.SkipWithError("transcription failed");
    return;
  }
  for (auto _ : state) {
    auto text = transcribe_final(s.engine, s.samples16k);
    benchmark::DoNotOptimize(text);
  }
}

void BM_CleanUp(benchmark::State& state) {
  Setup& s = setup();
  const auto transcript = transcribe_final(s.engine, s.samples16k);
  if (!transcript) {
    state.SkipWithError("transcription failed");
    return;
  }
  CleanupSettings settings;
  settings.improve_phrasing = true;
  settings.word_replacements = {{"tudo bem", "tudo ótimo"}, {"sim", "com certeza"}};
  for (auto _ : state) {
    std::string text = clean_up_text(*transcript, settings);
    benchmark::DoNotOptimize(text);
  }
}

void BM_Paste(benchmark::State& state) {
  static InstantClock clock;
  install_paste_system(std::make_shared<platform::SimPasteSystem>(), clock);
  for (auto _ : state) {
    Result<void> pasted = paste_text("Ola, tudo bem? Eu acho que sim.");
    benchmark::DoNotOptimize(pasted);
  }
}

void BM_PoolHops(benchmark::State& state) {
  runtime::BlockingPool pool(4);
  for (auto _ : state) {
    std::promise<void> done;
    pool.spawn<int>([] { return 1; }, [&](runtime::TaskResult<int>) {
      pool.spawn<int>([] { return 2; }, [&](runtime::TaskResult<int>) { done.set_value(); });
    });
    done.get_future().wait();
  }
}

BENCHMARK(BM_Stop)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Resampling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpeechGate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transcription)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paste)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolHops)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velquin

BENCHMARK_MAIN();
