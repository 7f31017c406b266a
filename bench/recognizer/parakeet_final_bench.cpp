// The final transcription of 10 s with a scripted Parakeet-family package:
// how much of it is our own work (features, decoding, text, the model
// choice) rather than ONNX Runtime's runs, and how many sessions are opened
// at the load and per dictation (one per model file at the load, none after).
// The scripted graphs are tiny, so the share is an upper bound of what a
// real model leaves to us.
//
// Run: build/bench/recognizer/parakeet_final_bench [--benchmark_min_time=2]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/data_dirs.h"
#include "engine/final_transcription.h"
#include "isolated_dirs.h"
#include "parakeet_fixture.h"
#include "recognizer/onnx_session.h"
#include "recognizer/parakeet.h"

namespace velquin {
namespace {

struct Package {
  testing::ParakeetFixture fixture;
  std::string language;
};

const Package kTdt{{"parakeet-tdt-0.6b-v3", "good", "hello world"}, "pt"};
const Package kCtc{{"parakeet-ctc-0.6b", "metaspace", "hello world"}, "en"};

struct Setup {
  testing::TempDir root;
  std::vector<float> samples = testing::steady_tone(10 * 16000);

  Setup() {
    ::setenv("VELQUIN_DATA_DIR", root.path().c_str(), 1);
    ::setenv("VELQUIN_TEST_DEVICE_TIER", "capable", 1);
    for (const Package& package : {kTdt, kCtc}) {
      testing::make_parakeet_package(models_dir() / package.fixture.package, package.fixture);
    }
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ParakeetFinal(benchmark::State& state, const Package& package) {
  Setup& s = setup();
  drop_parakeet_model();
  const SpeechEngine engine =
      build_speech_engine(models_dir(), package.language, false, package.fixture.package);

  const OnnxStatistics before_load = onnx_statistics();
  auto first = transcribe_final(engine, s.samples);  // the load, outside the timing
  if (!first || *first != package.fixture.phrase) {
    state.SkipWithError(first ? "wrong transcription" : first.error().c_str());
    return;
  }
  const OnnxStatistics loaded = onnx_statistics();

  std::chrono::steady_clock::duration total{};
  std::int64_t dictations = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto text = transcribe_final(engine, s.samples);
    total += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(text);
    ++dictations;
    if (!text || *text != package.fixture.phrase) state.SkipWithError("wrong transcription");
  }
  const OnnxStatistics after = onnx_statistics();
  const double total_s = std::chrono::duration<double>(total).count();
  const double runs_s = std::chrono::duration<double>(after.run_time - loaded.run_time).count();
  state.counters["share_outside_runs"] = total_s > 0 ? (total_s - runs_s) / total_s : 0;
  state.counters["runs_per_dictation"] =
      static_cast<double>(after.runs - loaded.runs) / static_cast<double>(dictations);
  state.counters["sessions_at_load"] =
      static_cast<double>(loaded.sessions_opened - before_load.sessions_opened);
  state.counters["sessions_per_dictation"] =
      static_cast<double>(after.sessions_opened - loaded.sessions_opened) /
      static_cast<double>(dictations);
}

BENCHMARK_CAPTURE(BM_ParakeetFinal, tdt, kTdt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParakeetFinal, ctc, kCtc)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquin

BENCHMARK_MAIN();
