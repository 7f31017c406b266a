// Resampling and capture costs. Compare the naive rows with ours in the same
// run: the ratios are the figures that matter, not the absolute times.
//
//   To16kNaive/<rate> vs To16k/<rate>: a whole 60 s recording (Stop).
//   SnapshotNaive vs Snapshot: one live-preview snapshot at 60 s of 44.1 kHz
//     audio, 400 ms after the previous one.
//   IoProc/<format>: the capture callback for one 512-frame stereo buffer
//     while recording.
//   LongRecordingNaive vs LongRecording: the worst single callback over a
//     120 s recording at 48 kHz, which outgrows the 100 s reserved at Start;
//     the naive row appends to a reserved plain vector, as a growing buffer
//     would. On a busy machine read worst_cpu_us rather than worst_us.
//   WorkerStop/<seconds>: the worker's Stop after a recording of that length
//     at 48 kHz with no snapshot taken, against a plain copy of the same mono
//     samples in the same iteration (stop_over_copy, the median of the pairs).
//     The capture is pumped faster than a microphone delivers it, so the
//     worker's resampling of the blocks as they fill may lag behind, and
//     Stop does what is left.
//   WorkerSnapshot/<seconds>/<window>: one snapshot through the worker once
//     the recording is that long, 400 ms after the previous one, against the
//     same plain copy of the recording so far; window 1 asks for what the
//     live preview reads, its last 8 s, window 0 for the whole recording.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/input_stream.h"
#include "audio/pcm.h"
#include "engine/live_preview.h"
#include "pumped_audio_worker.h"
#include "resample_reference.h"
#include "util/locked.h"

namespace velquin::audio {
namespace {

std::vector<float> recording(std::uint32_t rate, double seconds) {
  std::mt19937 random(rate);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * std::sin(2 * 3.14159265f * 220.0f * static_cast<float>(i) / rate) + noise(random);
  }
  return samples;
}

void To16kNaive(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto samples = recording(rate, 60);
  for (auto _ : state) benchmark::DoNotOptimize(reference::to_16k(samples, rate));
}
BENCHMARK(To16kNaive)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

void To16k(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto samples = recording(rate, 60);
  for (auto _ : state) benchmark::DoNotOptimize(to_16k(samples, rate));
}
BENCHMARK(To16k)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kSnapshotRate = 44100;
constexpr double kSnapshotAt = 60.0;
constexpr double kSnapshotEvery = 0.4;

// A snapshot without memory: the whole recording so far, every time.
void SnapshotNaive(benchmark::State& state) {
  const auto samples = recording(kSnapshotRate, kSnapshotAt);
  for (auto _ : state) benchmark::DoNotOptimize(reference::to_16k(samples, kSnapshotRate));
}
BENCHMARK(SnapshotNaive)->Unit(benchmark::kMillisecond);

// The worker's snapshot: copy what arrived since the last one, resample only
// that, copy out the result.
void Snapshot(benchmark::State& state) {
  const auto samples = recording(kSnapshotRate, kSnapshotAt);
  const std::size_t earlier = samples.size() - static_cast<std::size_t>(kSnapshotRate * kSnapshotEvery);
  Resampler16k prepared(kSnapshotRate);
  prepared.append(std::span<const float>(samples).first(earlier));
  for (auto _ : state) {
    state.PauseTiming();
    Resampler16k resampler = prepared;
    state.ResumeTiming();
    std::vector<float> fresh(samples.begin() + static_cast<std::ptrdiff_t>(earlier), samples.end());
    resampler.append(fresh);
    benchmark::DoNotOptimize(resampler.result());
  }
}
BENCHMARK(Snapshot)->Unit(benchmark::kMillisecond);

class NullEmitter final : public EventEmitter {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
};

void IoProc(benchmark::State& state) {
  const bool s24 = state.range(0) == 24;
  constexpr std::uint32_t kFrames = 512;
  constexpr std::uint32_t kChannels = 2;
  const std::uint32_t width = s24 ? 3 : 4;

  IoProcContext context;
  context.shared.recording = std::make_shared<std::atomic<bool>>(true);
  context.shared.buffer = std::make_shared<CaptureBuffer>();
  context.shared.sink = std::make_shared<WaveformSink>();
  *context.shared.sink->lock() = std::make_shared<NullEmitter>();
  context.shared.last_emit_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.shared.clock = &system_clock();
  context.shared.base = system_clock().now();
  context.layout = s24 ? SampleLayout{3, 24, false, true, true, false} : SampleLayout{4, 32, true, false, true, false};
  context.mono.reserve(8192);
  context.shared.buffer->lock()->reserve(4'800'000);

  std::vector<std::uint8_t> bytes(kFrames * kChannels * width);
  std::mt19937 random(1);
  for (std::size_t i = 0; i < bytes.size(); i += width) {
    if (s24) {
      const std::int32_t v = static_cast<std::int32_t>(random() % (1 << 23)) - (1 << 22);
      bytes[i] = static_cast<std::uint8_t>(v), bytes[i + 1] = static_cast<std::uint8_t>(v >> 8),
      bytes[i + 2] = static_cast<std::uint8_t>(v >> 16);
    } else {
      const float v = static_cast<float>(random() % 2000) / 1000.0f - 1.0f;
      std::memcpy(&bytes[i], &v, 4);
    }
  }
  const platform::AudioBuffer buffer{kChannels, static_cast<std::uint32_t>(bytes.size()), bytes.data()};
  const platform::AudioBufferList list{1, &buffer};
  for (auto _ : state) {
    io_proc(1, nullptr, &list, nullptr, nullptr, nullptr, &context);
    auto captured = context.shared.buffer->lock();
    // Keep within the reserved room, as a recording's first 100 s are.
    if (captured->size() > 4'700'000) captured->clear();
  }
  state.SetLabel(s24 ? "s24 stereo" : "f32 stereo");
}
BENCHMARK(IoProc)->Arg(32)->Arg(24)->Unit(benchmark::kMicrosecond);

constexpr std::uint32_t kLongRate = 48000;
constexpr std::uint32_t kLongFrames = 512;
constexpr std::size_t kLongCallbacks = 120 * kLongRate / kLongFrames;
constexpr std::size_t kStartReserve = 4'800'000;

double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Runs `callback` once per hardware buffer of a 120 s recording, after
// `start` (untimed) each time, and reports the slowest single call: in wall
// time, and in the thread's own CPU time, which leaves out the time other
// processes of a busy machine took the core away.
template <class Start, class Callback>
void worst_callback(benchmark::State& state, Start start, Callback callback) {
  double worst_us = 0;
  double worst_cpu_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    start();
    state.ResumeTiming();
    for (std::size_t i = 0; i < kLongCallbacks; ++i) {
      const auto before = std::chrono::steady_clock::now();
      const double cpu_before = thread_cpu_us();
      callback();
      worst_cpu_us = std::max(worst_cpu_us, thread_cpu_us() - cpu_before);
      const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - before;
      worst_us = std::max(worst_us, took.count());
    }
  }
  state.counters["worst_us"] = worst_us;
  state.counters["worst_cpu_us"] = worst_cpu_us;
}

std::vector<float> mono_buffer() {
  std::vector<float> mono(kLongFrames);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0576f);
  return mono;
}

void LongRecordingNaive(benchmark::State& state) {
  Locked<std::vector<float>> buffer;
  const std::vector<float> mono = mono_buffer();
  worst_callback(
      state,
      [&] {
        std::vector<float> fresh;
        fresh.reserve(kStartReserve);
        *buffer.lock() = std::move(fresh);
      },
      [&] {
        auto captured = buffer.lock();
        captured->insert(captured->end(), mono.begin(), mono.end());
      });
}
BENCHMARK(LongRecordingNaive)->Iterations(3)->Unit(benchmark::kMillisecond);

void LongRecording(benchmark::State& state) {
  IoProcContext context;
  context.shared.recording = std::make_shared<std::atomic<bool>>(true);
  context.shared.buffer = std::make_shared<CaptureBuffer>();
  context.shared.sink = std::make_shared<WaveformSink>();
  *context.shared.sink->lock() = std::make_shared<NullEmitter>();
  context.shared.last_emit_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.shared.clock = &system_clock();
  context.shared.base = system_clock().now();
  context.layout = SampleLayout{4, 32, true, false, true, false};
  context.mono.reserve(8192);

  const std::vector<float> mono = mono_buffer();
  const platform::AudioBuffer buffer{1, static_cast<std::uint32_t>(mono.size() * sizeof(float)), mono.data()};
  const platform::AudioBufferList list{1, &buffer};
  worst_callback(
      state,
      [&] {
        // What Start and Stop leave: an empty buffer with the 100 s reserved.
        auto captured = context.shared.buffer->lock();
        *captured = {};
        captured->reserve(kStartReserve);
      },
      [&] { io_proc(1, nullptr, &list, nullptr, nullptr, nullptr, &context); });
}
BENCHMARK(LongRecording)->Iterations(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration times one call of the worker's and then a plain copy of the
// same recording's mono samples, the floor any handing-over of it is
// measured against. Reports the medians: the benchmark's own time column
// adds the untimed capture's pauses on a busy machine.
class AgainstPlainCopy {
 public:
  AgainstPlainCopy(std::string name, double seconds)
      : name_(std::move(name)),
        from_(static_cast<std::size_t>(seconds * bench::PumpedAudioWorker::kDeviceRate), 0.25f),
        to_(from_.size()) {}

  template <class Call>
  void time(benchmark::State& state, Call call) {
    auto start = std::chrono::steady_clock::now();
    std::vector<float> samples = call();
    ours_.push_back(ms_since(start));
    benchmark::DoNotOptimize(samples.data());
    state.PauseTiming();
    samples = {};  // freed as its reader frees it, before the next call
    start = std::chrono::steady_clock::now();
    std::copy(from_.begin(), from_.end(), to_.begin());
    benchmark::DoNotOptimize(to_.data());
    benchmark::ClobberMemory();
    copies_.push_back(ms_since(start));
    state.ResumeTiming();
  }

  void report(benchmark::State& state) const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours_.size(); ++i) ratios.push_back(ours_[i] / copies_[i]);
    state.counters[name_ + "_ms"] = median(ours_);
    state.counters["copy_ms"] = median(copies_);
    state.counters[name_ + "_over_copy"] = median(ratios);
  }

 private:
  std::string name_;
  std::vector<float> from_;
  std::vector<float> to_;
  std::vector<double> ours_;
  std::vector<double> copies_;
};

void WorkerStop(benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(0));
  bench::PumpedAudioWorker worker;
  AgainstPlainCopy timing("stop", seconds);
  for (auto _ : state) {
    state.PauseTiming();
    worker.record(seconds);
    state.ResumeTiming();
    timing.time(state, [&] { return worker.service().stop_recording(); });
  }
  timing.report(state);
}
BENCHMARK(WorkerStop)->Arg(5)->Arg(30)->Arg(120)->Arg(300)->Iterations(15)->Unit(benchmark::kMillisecond);

void WorkerSnapshot(benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(0));
  const std::size_t latest = state.range(1) != 0 ? kLiveWindowSamples : kWholeRecording;
  bench::PumpedAudioWorker worker;
  AgainstPlainCopy timing("snapshot", seconds);
  worker.record(seconds);
  (void)worker.service().snapshot();  // the snapshots taken on the way there
  for (auto _ : state) {
    state.PauseTiming();
    worker.capture(kSnapshotEvery);
    state.ResumeTiming();
    timing.time(state, [&] { return worker.service().snapshot(latest); });
  }
  (void)worker.service().stop_recording();
  timing.report(state);
}
BENCHMARK(WorkerSnapshot)->Args({300, 0})->Args({300, 1})->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquin::audio
