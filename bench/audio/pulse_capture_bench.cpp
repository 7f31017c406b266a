// Capture through the PulseAudio backend against the simulated backend in the
// same run. Both microphones are 48 kHz mono, silent, and deliver in real
// time: the simulated device on its own I/O thread in 10 ms buffers, a null
// source on a PulseAudio server of the bench's own through the backend's
// record stream, which asks for 10 ms fragments (the null source follows the
// latency its streams ask for, as a sound card's source does; the sine source
// posts 2 s blocks). Silence is the capture callback's slowest input: its
// check for sound reads every sample. Each stream is opened with open_device,
// as the audio worker opens one, and records into a buffer reserved as Start
// reserves it.
//
//   Recording/<backend>, while recording, per 10 ms of audio:
//     callback_us_per_10ms  wall time from a buffer's arrival in the capture
//                           callback to its samples being in the recording;
//     cpu_us_per_10ms       CPU time of the thread that calls the callback:
//                           the buffer's whole trip, from the thread waking
//                           up and the backend receiving the buffer (for
//                           PulseAudio, libpulse reading it and our read
//                           callback) to the samples in the recording;
//     callback_vs_sim, cpu_vs_sim  the PulseAudio figures over the simulated
//                           ones of the same run.
//     Aim for PulseAudio: under 2x the simulated backend, under 20 us.
//   IdleWarmStream/<backend>: a warm stream that is not recording, over 30 s:
//     the whole process's CPU as a share of one core (cpu_percent).
//     Aim: under 1 %.
// frames_per_call shows the buffer size each backend really delivered.
//
// Run: build/bench/audio/pulse_capture_bench

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/input_stream.h"
#include "platform/audio_hal_pulse.h"
#include "platform/audio_hal_sim.h"
#include "pulse_server.h"

namespace velquin::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioHal;
using platform::AudioObjectID;
using platform::OSStatus;

constexpr std::uint32_t kRate = 48000;
constexpr double kFramesPer10ms = kRate / 100.0;
constexpr std::size_t kReservedSamples = 4'800'000;
constexpr auto kRecordingWindow = 10s;
constexpr auto kIdleWindow = 30s;

enum Backend { kSimulated, kPulseAudio };

double seconds_of(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Passes every call through to the backend and times the I/O procedures it
// calls: how often, how many frames, how long inside, and on which thread.
class MeasuredHal final : public AudioHal {
 public:
  struct Totals {
    std::uint64_t calls = 0;
    std::uint64_t frames = 0;
    double callback_seconds = 0;
    double io_thread_cpu_seconds = 0;
  };

  explicit MeasuredHal(std::shared_ptr<AudioHal> inner) : inner_(std::move(inner)) {}

  Totals totals() const {
    Totals now;
    now.calls = calls_.load();
    now.frames = frames_.load();
    now.callback_seconds = static_cast<double>(callback_ns_.load()) / 1e9;
    if (have_io_thread_.load(std::memory_order_acquire)) now.io_thread_cpu_seconds = seconds_of(io_thread_clock_);
    return now;
  }

  void await_first_call() const { calls_.wait(0); }

  OSStatus get_property_data_size(AudioObjectID object, const platform::AudioObjectPropertyAddress& address,
                                  std::uint32_t* size) override {
    return inner_->get_property_data_size(object, address, size);
  }
  OSStatus get_property_data(AudioObjectID object, const platform::AudioObjectPropertyAddress& address,
                             std::uint32_t* size, void* data) override {
    return inner_->get_property_data(object, address, size, data);
  }
  bool string_get_c_string(platform::AudioStringRef string, char* buffer, std::size_t capacity) override {
    return inner_->string_get_c_string(string, buffer, capacity);
  }
  void string_release(platform::AudioStringRef string) override { inner_->string_release(string); }
  OSStatus create_io_proc_id(AudioObjectID device, platform::AudioDeviceIOProc proc, void* client_data,
                             platform::AudioDeviceIOProcID* proc_id) override {
    auto route = std::make_unique<Route>(Route{this, proc, client_data});
    const OSStatus status = inner_->create_io_proc_id(device, &MeasuredHal::call, route.get(), proc_id);
    if (status == platform::kAudioNoError && proc_id && *proc_id != 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      routes_[*proc_id] = std::move(route);
    }
    return status;
  }
  OSStatus device_start(AudioObjectID device, platform::AudioDeviceIOProcID proc_id) override {
    return inner_->device_start(device, proc_id);
  }
  OSStatus device_stop(AudioObjectID device, platform::AudioDeviceIOProcID proc_id) override {
    return inner_->device_stop(device, proc_id);
  }
  OSStatus destroy_io_proc_id(AudioObjectID device, platform::AudioDeviceIOProcID proc_id) override {
    const OSStatus status = inner_->destroy_io_proc_id(device, proc_id);
    if (status == platform::kAudioNoError) {
      std::lock_guard<std::mutex> guard(mutex_);
      routes_.erase(proc_id);
    }
    return status;
  }

 private:
  struct Route {
    MeasuredHal* owner;
    platform::AudioDeviceIOProc proc;
    void* client_data;
  };

  static OSStatus call(AudioObjectID device, const platform::AudioTimeStamp* now,
                       const platform::AudioBufferList* input, const platform::AudioTimeStamp* input_time,
                       platform::AudioBufferList* output, const platform::AudioTimeStamp* output_time,
                       void* client_data) {
    const auto began = std::chrono::steady_clock::now();
    auto* route = static_cast<Route*>(client_data);
    const OSStatus status = route->proc(device, now, input, input_time, output, output_time, route->client_data);
    const auto took = std::chrono::steady_clock::now() - began;
    MeasuredHal& self = *route->owner;
    if (!self.have_io_thread_.load(std::memory_order_relaxed) &&
        pthread_getcpuclockid(pthread_self(), &self.io_thread_clock_) == 0) {
      self.have_io_thread_.store(true, std::memory_order_release);
    }
    if (self.calls_.fetch_add(1) == 0) self.calls_.notify_all();
    if (input && input->mNumberBuffers > 0 && input->mBuffers[0].mNumberChannels > 0) {
      // Every device here delivers one interleaved buffer of 32-bit floats.
      self.frames_.fetch_add(input->mBuffers[0].mDataByteSize / (4 * input->mBuffers[0].mNumberChannels));
    }
    self.callback_ns_.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    return status;
  }

  std::shared_ptr<AudioHal> inner_;
  std::mutex mutex_;
  std::map<platform::AudioDeviceIOProcID, std::unique_ptr<Route>> routes_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> callback_ns_{0};
  // Written once by the first call, before have_io_thread_ is set.
  clockid_t io_thread_clock_{};
  std::atomic<bool> have_io_thread_{false};
};

class NullEmitter final : public EventEmitter {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
};

// A microphone of the chosen backend, its stream open and running.
class Microphone {
 public:
  Microphone(Backend backend, bool recording) {
    std::shared_ptr<AudioHal> inner;
    AudioObjectID device = 0;
    if (backend == kSimulated) {
      inner = std::make_shared<platform::SimAudioHal>(simulated_table(), platform::SimAudioHal::Delivery::realtime);
      device = 41;
    } else {
      server_ = std::make_unique<testing::PulseServer>("load-module module-null-source source_name=Microphone rate=" +
                                                       std::to_string(kRate) + " channels=1\n");
      if (!server_->failure().empty()) throw std::runtime_error(server_->failure());
      auto connected = platform::PulseAudioHal::connect(5s);
      if (!connected) throw std::runtime_error(connected.error());
      inner = std::move(*connected);
      // "<index>\tMicrophone\t...": the server's only source.
      auto sources = server_->pactl({"list", "short", "sources"});
      if (!sources) throw std::runtime_error(sources.error());
      device = platform::kPulseDeviceIdBase + static_cast<AudioObjectID>(std::stoul(*sources));
    }
    hal_ = std::make_shared<MeasuredHal>(inner);

    shared_.recording = std::make_shared<std::atomic<bool>>(recording);
    shared_.buffer = std::make_shared<CaptureBuffer>();
    shared_.buffer->lock()->reserve(kReservedSamples);
    shared_.sink = std::make_shared<WaveformSink>();
    *shared_.sink->lock() = std::make_shared<NullEmitter>();
    shared_.last_emit_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared_.clock = &system_clock();
    shared_.base = system_clock().now();
    auto stream = open_device(hal_, device, shared_);
    if (!stream) throw std::runtime_error(stream.error());
    stream_.emplace(std::move(*stream));
  }

  const MeasuredHal& hal() const { return *hal_; }
  // Blocks until the stream has called back at least once.
  void await_first_call() const { hal_->await_first_call(); }

 private:
  static platform::SimAudioTable simulated_table() {
    platform::SimDevice device;
    device.id = 41;
    device.name = "Built-in Microphone";
    device.rate = kRate;
    device.channels = 1;
    device.format = platform::SimSampleFormat::f32;
    device.buffer_frames = static_cast<std::uint32_t>(kFramesPer10ms);
    device.source = platform::SimSource::silence();
    platform::SimAudioTable table;
    table.default_device = device.id;
    table.devices.push_back(device);
    return table;
  }

  std::unique_ptr<testing::PulseServer> server_;
  std::shared_ptr<MeasuredHal> hal_;
  CaptureShared shared_;
  std::optional<InputStream> stream_;
};

const char* name_of(Backend backend) { return backend == kSimulated ? "simulated" : "PulseAudio"; }

// Per 10 ms of audio, for the ratios of the PulseAudio row.
struct RecordingFigures {
  double callback_us = 0;
  double cpu_us = 0;
};
RecordingFigures simulated_figures;

void Recording(benchmark::State& state) {
  const auto backend = static_cast<Backend>(state.range(0));
  RecordingFigures figures;
  for (auto _ : state) {
    state.PauseTiming();
    Microphone microphone(backend, true);
    microphone.await_first_call();
    const MeasuredHal::Totals before = microphone.hal().totals();
    state.ResumeTiming();
    std::this_thread::sleep_for(kRecordingWindow);
    state.PauseTiming();
    const MeasuredHal::Totals after = microphone.hal().totals();
    const double tens_of_ms = static_cast<double>(after.frames - before.frames) / kFramesPer10ms;
    const double calls = static_cast<double>(after.calls - before.calls);
    if (tens_of_ms <= 0 || calls <= 0) {
      state.SkipWithError("the microphone delivered nothing");
      break;
    }
    figures.callback_us = (after.callback_seconds - before.callback_seconds) * 1e6 / tens_of_ms;
    figures.cpu_us = (after.io_thread_cpu_seconds - before.io_thread_cpu_seconds) * 1e6 / tens_of_ms;
    state.counters["callback_us_per_10ms"] = figures.callback_us;
    state.counters["cpu_us_per_10ms"] = figures.cpu_us;
    state.counters["frames_per_call"] = static_cast<double>(after.frames - before.frames) / calls;
    state.ResumeTiming();
  }
  if (backend == kSimulated) simulated_figures = figures;
  if (backend == kPulseAudio && simulated_figures.cpu_us > 0) {
    state.counters["callback_vs_sim"] = figures.callback_us / simulated_figures.callback_us;
    state.counters["cpu_vs_sim"] = figures.cpu_us / simulated_figures.cpu_us;
  }
  state.SetLabel(name_of(backend));
}
BENCHMARK(Recording)->Arg(kSimulated)->Arg(kPulseAudio)->Iterations(1)->Unit(benchmark::kSecond);

void IdleWarmStream(benchmark::State& state) {
  const auto backend = static_cast<Backend>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Microphone microphone(backend, false);
    microphone.await_first_call();
    const MeasuredHal::Totals before = microphone.hal().totals();
    const double cpu_before = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    const double wall_before = seconds_of(CLOCK_MONOTONIC);
    state.ResumeTiming();
    std::this_thread::sleep_for(kIdleWindow);
    state.PauseTiming();
    const double cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
    const double wall = seconds_of(CLOCK_MONOTONIC) - wall_before;
    const MeasuredHal::Totals after = microphone.hal().totals();
    if (after.calls == before.calls) {
      state.SkipWithError("the microphone delivered nothing");
      break;
    }
    state.counters["cpu_percent"] = cpu / wall * 100;
    state.counters["frames_per_call"] =
        static_cast<double>(after.frames - before.frames) / static_cast<double>(after.calls - before.calls);
    state.ResumeTiming();
  }
  state.SetLabel(name_of(backend));
}
BENCHMARK(IdleWarmStream)->Arg(kSimulated)->Arg(kPulseAudio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velquin::audio

BENCHMARK_MAIN();
