#pragma once
// Simulated devices and a driver for the mute probe, shared by the audio tests.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/input_stream.h"
#include "platform/audio_hal_sim.h"
#include "shell/event_emitter.h"
#include "util/clock.h"

namespace velquin::audio::testing {

using namespace std::chrono_literals;
using platform::SimAudioHal;
using platform::SimAudioTable;
using platform::SimDevice;
using platform::SimSampleFormat;
using platform::SimSource;

inline constexpr std::uint32_t kUsb = platform::four_char_code("usb ");
inline constexpr std::uint32_t kVirtual = platform::four_char_code("virt");

// Every sample of every channel at `value`.
inline SimSource constant(float value) {
  SimSource source;
  source.kind = SimSource::Kind::wav;
  source.wav_samples = {value};
  source.wav_channels = 1;
  source.loop = true;
  return source;
}

inline SimDevice device(platform::AudioObjectID id, std::string name, std::uint32_t transport,
                        SimSource source, double rate = 48000) {
  SimDevice d;
  d.id = id;
  d.name = std::move(name);
  d.transport = transport;
  d.source = std::move(source);
  d.rate = rate;
  return d;
}

inline SimAudioTable table(platform::AudioObjectID default_device, std::vector<SimDevice> devices) {
  SimAudioTable t;
  t.default_device = default_device;
  t.devices = std::move(devices);
  return t;
}

class RecordingEmitter final : public EventEmitter {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event + " " + payload.dump());
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Walks the device search through its probes: for each device the worker
// starts, waits until it sleeps on the clock, delivers buffers, and lets the
// 180 ms pass.
class ProbeDriver {
 public:
  ProbeDriver(SimAudioHal& hal, FakeClock& clock) : hal_(hal), clock_(clock) {}

  void probe(platform::AudioObjectID device, std::size_t buffers) {
    hal_.await_calls("start", ++starts_);
    clock_.await_waiters(1);
    hal_.pump(device, buffers);
    clock_.advance(180ms);
  }
  // A device opened without a probe (the mute default, opened again).
  void reopen() { hal_.await_calls("start", ++starts_); }
  // A start the sim refuses still counts as a call.
  void refused() { ++starts_; }

 private:
  SimAudioHal& hal_;
  FakeClock& clock_;
  std::uint64_t starts_ = 0;
};

inline CaptureShared make_shared_state(Clock& clock) {
  CaptureShared shared;
  shared.recording = std::make_shared<std::atomic<bool>>(false);
  shared.buffer = std::make_shared<CaptureBuffer>();
  shared.sink = std::make_shared<WaveformSink>();
  shared.last_emit_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  shared.base = clock.now();
  shared.clock = &clock;
  return shared;
}

inline std::vector<float> captured_samples(const CaptureShared& shared) {
  auto buffer = shared.buffer->lock();
  return buffer->copy(0, buffer->size());
}

}  // namespace velquin::audio::testing
