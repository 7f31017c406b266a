// Our final transcription against a bare whisper_full call on the same
// samples and model file, with the same context and run parameters, in one
// process. Reports the ratio of wall times and the model loads per dictation
// (a repeated dictation with the same model must not load it again).
//
// Run: build/bench/engine/final_transcription_bench [--benchmark_min_time=2]

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/data_dirs.h"
#include "engine/final_transcription.h"
#include "engine/model_choice.h"
#include "engine/whisper_runs.h"
#include "util/child_process.h"
#include "util/logging.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPhrase = "olá vírgula tudo bem ponto final";

class LoadCounter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> loads{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size())
            .starts_with("Modelo Whisper pronto: ")) {
      ++loads;
    }
  }
  void flush_() override {}
};

struct Setup {
  fs::path root;
  fs::path model;
  std::vector<float> samples;
  SpeechEngine engine;
  std::shared_ptr<LoadCounter> counter = std::make_shared<LoadCounter>();
  int threads = 0;

  Setup() {
    char pattern[] = "/tmp/velquin-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    ::setenv("VELQUIN_DATA_DIR", root.c_str(), 1);
    ::setenv("VELQUIN_TEST_DEVICE_TIER", "capable", 1);
    ::setenv("GGML_NO_BACKTRACE", "1", 0);
    model = models_dir() / "ggml-large-v3-turbo.bin";
    auto made = run_process(VELQUIN_BENCH_PYTHON,
                            {VELQUIN_WHISPER_FIXTURE_SCRIPT, model.string(), "--phrase", kPhrase});
    if (!made || made->exit_code != 0) throw std::runtime_error("model generator failed");

    // Five seconds of steady sound: the speech gate keeps all of it, so both
    // sides get the same samples.
    samples.resize(5 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.1f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    }
    engine = build_speech_engine(models_dir(), "pt", false, "");
    logging::add_sink(counter);
    logging::get("velquin_lib::engine")->set_level(spdlog::level::info);

    std::string language;
    threads = make_whisper_params(whisper_run_settings(engine, false, "pt"), language).n_threads;
  }
  ~Setup() {
    logging::remove_sink(counter);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// The bare side's context, made as our load makes its own: the GPU attempt
// first, then the CPU one, with our context parameters.
whisper_context* bare_context(const fs::path& model) {
  whisper_context* context =
      whisper_init_from_file_with_params(model.c_str(), whisper_context_params_for(true));
  if (!context) {
    context = whisper_init_from_file_with_params(model.c_str(), whisper_context_params_for(false));
  }
  return context;
}

void BM_BareWhisperFull(benchmark::State& state) {
  Setup& s = setup();
  whisper_context* context = bare_context(s.model);
  if (!context) {
    state.SkipWithError("model did not load");
    return;
  }
  std::string language;
  const whisper_full_params params =
      make_whisper_params(whisper_run_settings(s.engine, false, "pt"), language);
  for (auto _ : state) {
    const int code = whisper_full(context, params, s.samples.data(),
                                  static_cast<int>(s.samples.size()));
    benchmark::DoNotOptimize(code);
  }
  state.counters["threads"] = params.n_threads;
  whisper_free(context);
}

void BM_TranscribeFinal(benchmark::State& state) {
  Setup& s = setup();
  if (!transcribe_final(s.engine, s.samples)) {  // first load outside the timing
    state.SkipWithError("transcription failed");
    return;
  }
  const int loads_before = s.counter->loads.load();
  std::int64_t dictations = 0;
  for (auto _ : state) {
    auto text = transcribe_final(s.engine, s.samples);
    benchmark::DoNotOptimize(text);
    ++dictations;
  }
  state.counters["threads"] = s.threads;
  state.counters["loads_per_dictation"] =
      static_cast<double>(s.counter->loads.load() - loads_before) / static_cast<double>(dictations);
}

// Both in alternation, so a busy machine slows both alike; reports our wall
// time over the bare call's and the loads over all dictations, first included.
// The argument is the bare call's thread count, 0 for ours: run under
// `taskset -c 0-3`, the row with 4 shows whether our count fits the
// processors the process may use.
void BM_FinalOverBareRatio(benchmark::State& state) {
  Setup& s = setup();
  whisper_context* context = bare_context(s.model);
  if (!context) {
    state.SkipWithError("model did not load");
    return;
  }
  std::string language;
  whisper_full_params params =
      make_whisper_params(whisper_run_settings(s.engine, false, "pt"), language);
  if (state.range(0) > 0) params.n_threads = static_cast<int>(state.range(0));
  SpeechEngine fresh = build_speech_engine(models_dir(), "pt", false, "");
  const int loads_before = s.counter->loads.load();
  std::chrono::steady_clock::duration ours{}, bare{};
  std::vector<double> pair_ratios;
  std::int64_t dictations = 0;
  for (auto _ : state) {
    // Alternate which side goes first, so neither profits from the other's
    // warm caches.
    const bool ours_first = dictations % 2 == 0;
    Result<std::string> text = std::string();
    int code = 0;
    auto run_ours = [&] {
      const auto start = std::chrono::steady_clock::now();
      text = transcribe_final(fresh, s.samples);
      return std::chrono::steady_clock::now() - start;
    };
    auto run_bare = [&] {
      const auto start = std::chrono::steady_clock::now();
      code = whisper_full(context, params, s.samples.data(), static_cast<int>(s.samples.size()));
      return std::chrono::steady_clock::now() - start;
    };
    std::chrono::steady_clock::duration ours_time{}, bare_time{};
    if (ours_first) {
      ours_time = run_ours();
      bare_time = run_bare();
    } else {
      bare_time = run_bare();
      ours_time = run_ours();
    }
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(code);
    if (dictations > 0) {  // the first dictation loads the model
      ours += ours_time;
      bare += bare_time;
      pair_ratios.push_back(std::chrono::duration<double>(ours_time).count() /
                            std::chrono::duration<double>(bare_time).count());
    }
    ++dictations;
    if (!text || *text != kPhrase) state.SkipWithError("wrong transcription");
  }
  whisper_free(context);
  state.counters["ratio_final_over_bare"] =
      bare.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(bare.count()) : 0;
  if (!pair_ratios.empty()) {
    // The median of the pairs resists the stalls a busy machine gives either side.
    std::nth_element(pair_ratios.begin(), pair_ratios.begin() + pair_ratios.size() / 2,
                     pair_ratios.end());
    state.counters["median_pair_ratio"] = pair_ratios[pair_ratios.size() / 2];
  }
  state.counters["loads_per_dictation"] =
      static_cast<double>(s.counter->loads.load() - loads_before) / static_cast<double>(dictations);
  state.counters["dictations"] = static_cast<double>(dictations);
  state.counters["threads"] = s.threads;
  state.counters["bare_threads"] = params.n_threads;
}

// What our final transcription does besides the whisper.cpp run: the speech
// gate, the model choice (twice: once to pick the family, once inside the
// Whisper run) and the run settings.
void BM_WorkAroundTheRun(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    SpeechGate gate = speech_gate(s.samples);
    auto first = resolve_model_path(s.engine);
    auto second = resolve_model_path(s.engine);
    std::string language;
    auto params = make_whisper_params(whisper_run_settings(s.engine, false, "pt"), language);
    benchmark::DoNotOptimize(gate);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
    benchmark::DoNotOptimize(params);
  }
}

BENCHMARK(BM_WorkAroundTheRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWhisperFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscribeFinal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalOverBareRatio)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(61);

}  // namespace
}  // namespace velquin

BENCHMARK_MAIN();
