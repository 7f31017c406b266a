#pragma once
// The audio worker on a simulated 48 kHz stereo microphone whose buffers the
// benchmark pumps by hand; its clock is a FakeClock so the mute probe of the
// first Start is stepped rather than waited out.

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "audio/audio_worker.h"
#include "platform/audio_hal_sim.h"
#include "util/clock.h"

namespace velquin::bench {

class PumpedAudioWorker {
 public:
  static constexpr std::size_t kDeviceRate = 48000;
  static constexpr std::uint32_t kBufferFrames = 512;

  PumpedAudioWorker() {
    platform::SimDevice mic;
    mic.id = kMic;
    mic.name = "Built-in Microphone";
    mic.rate = kDeviceRate;
    mic.channels = 2;
    mic.buffer_frames = kBufferFrames;
    mic.source = platform::SimSource::tone(220, 0.2);
    platform::SimAudioTable table;
    table.default_device = kMic;
    table.devices = {mic};
    hal_ = std::make_shared<platform::SimAudioHal>(table, platform::SimAudioHal::Delivery::manual);
    audio::AudioWorkerOptions options;
    options.hal = hal_;
    options.clock = &clock_;
    options.on_exit = [this] { exited_.set_value(); };
    service_.emplace(audio::spawn_audio_worker(std::move(options)).service);
    // Open the stream once, walking the mute probe.
    auto started = std::async(std::launch::async, [this] { return service_->start_recording(); });
    hal_->await_calls("start", 1);
    clock_.await_waiters(1);
    hal_->pump(kMic, 2);
    clock_.advance(std::chrono::milliseconds(180));
    if (!started.get()) throw std::runtime_error("the simulated microphone did not start");
    (void)service_->stop_recording();
  }
  ~PumpedAudioWorker() {
    service_.reset();
    exited_.get_future().wait();
  }

  const audio::AudioService& service() const { return *service_; }

  // Starts a recording and captures `seconds` of sound into it.
  void record(double seconds) {
    if (!service_->start_recording()) throw std::runtime_error("start failed");
    capture(seconds);
  }
  // Captures `seconds` more into the running recording.
  void capture(double seconds) {
    hal_->pump(kMic, static_cast<std::size_t>(seconds * kDeviceRate / kBufferFrames));
  }

 private:
  static constexpr platform::AudioObjectID kMic = 41;
  FakeClock clock_;
  std::shared_ptr<platform::SimAudioHal> hal_;
  std::optional<audio::AudioService> service_;
  std::promise<void> exited_;
};

}  // namespace velquin::bench
