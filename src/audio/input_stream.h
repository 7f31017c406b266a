#pragma once
// The microphone: choosing an input device, opening its stream through the
// audio hardware layer, and the I/O procedure that turns each hardware buffer
// into mono samples, the mute probe's counters and the level meter.
//
// Threading: open_input_stream, open_device, stream_format, device_name and
// InputStream run on the audio worker thread only. io_proc runs on the
// hardware layer's I/O thread; it shares with the worker only what
// CaptureShared holds (atomics, Locked cells and the filled-block count) and
// the context's atomics.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/pcm.h"
#include "audio/sample_store.h"
#include "platform/audio_hal.h"
#include "shell/event_emitter.h"
#include "util/clock.h"
#include "util/locked.h"
#include "util/result.h"

namespace velquin::audio {

// Mono samples at the device rate, appended by the I/O thread while recording.
using CaptureBuffer = Locked<SampleStore>;
// Where level events go; empty until the application hands itself over.
using WaveformSink = Locked<std::shared_ptr<EventEmitter>>;

// Counts the appends that filled a store block and wakes the worker at each,
// so that it resamples a recording while it runs and Stop finds only the
// last block left to do.
class FilledBlocks {
 public:
  explicit FilledBlocks(std::function<void()> wake) : wake_(std::move(wake)) {}

  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // On the I/O thread, once the block's last sample is in the store.
  void one_more() {
    count_.fetch_add(1, std::memory_order_relaxed);
    wake_();
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::function<void()> wake_;
};

// What the worker shares with every stream it opens.
struct CaptureShared {
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<CaptureBuffer> buffer;
  // Null: nobody is told as blocks fill.
  std::shared_ptr<FilledBlocks> filled;
  std::shared_ptr<WaveformSink> sink;
  // Milliseconds since `base` of the last level event, 0 at first.
  std::shared_ptr<std::atomic<std::uint64_t>> last_emit_ms;
  Clock::time_point base;
  Clock* clock = nullptr;
};

// The parsed virtual format of a device's input stream.
struct StreamFormat {
  std::uint32_t rate = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_channel = 0;
  bool is_float = false;
  bool is_signed = false;
  bool is_packed = false;
  bool is_big_endian = false;
  bool is_non_interleaved = false;
};

// Bytes per sample when the capture path can decode the format (little-endian
// f32, or packed signed 16-bit / 24-bit in 3 bytes / 32-bit), else 0.
std::uint32_t accepted_bytes_per_sample(const StreamFormat& format);

struct IoProcContext {
  CaptureShared shared;
  StreamFormat format;
  SampleLayout layout;
  // Mute probe: mono frames converted so far, and whether any had sound.
  std::atomic<std::uint32_t> frames_seen{0};
  std::atomic<bool> signal_seen{false};
  // While a device is tried for a recording its samples go to the capture
  // buffer too: the user speaks from the press, before the probe has chosen.
  // Changed by the worker under the buffer's lock, cleared only after the
  // recording flag is set.
  std::atomic<bool> on_trial{false};
  // Where the stream has got to in the device's sample time: the end of the
  // last buffer the I/O thread took in. Stop waits on it for what the device
  // had captured before the release.
  std::mutex position_mutex;
  std::condition_variable position_changed;
  double position = 0;  // guarded by position_mutex
  // The I/O thread's scratch for one buffer's mono samples.
  std::vector<float> mono;
};

// The registered I/O procedure; client_data is the stream's IoProcContext.
platform::OSStatus io_proc(platform::AudioObjectID device, const platform::AudioTimeStamp* now,
                           const platform::AudioBufferList* input_data,
                           const platform::AudioTimeStamp* input_time,
                           platform::AudioBufferList* output_data,
                           const platform::AudioTimeStamp* output_time, void* client_data);

// An open, started input stream. Closing it (or destroying it) stops the
// device, destroys the I/O procedure and then releases the context.
class InputStream {
 public:
  InputStream(std::shared_ptr<platform::AudioHal> hal, platform::AudioObjectID device,
              platform::AudioDeviceIOProcID proc, std::unique_ptr<IoProcContext> context);
  ~InputStream();
  InputStream(InputStream&& other) noexcept;
  InputStream& operator=(InputStream&& other) noexcept;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // "hal:<device id>", compared with the default device's key for reuse.
  const std::string& device_key() const { return key_; }
  platform::AudioObjectID device() const { return device_; }
  std::uint32_t rate() const { return context_ ? context_->format.rate : 0; }
  const IoProcContext& context() const { return *context_; }

  // Ends the device's trial: from now on only the recording flag sends its
  // samples to the capture buffer. With the buffer locked, after the flag is
  // set for a recording that keeps the trial's samples.
  void end_trial();
  enum class CatchUp { caught_up, bound_passed, time_unknown };
  // Waits, for at most `bound` on `clock`, until the I/O procedure has been
  // given all the device had captured when this was called; at once when the
  // device cannot tell its time.
  CatchUp await_captured_until_now(Clock& clock, Clock::duration bound);
  // Asks the device to hand its samples over in buffers of about `span`; a
  // device whose buffers keep their size is left as it is.
  void ask_buffer_span(std::chrono::milliseconds span);

  void close();

 private:
  std::shared_ptr<platform::AudioHal> hal_;
  std::string key_;
  platform::AudioObjectID device_ = 0;
  platform::AudioDeviceIOProcID proc_ = 0;
  std::unique_ptr<IoProcContext> context_;
};

std::string device_key(platform::AudioObjectID device);

// Whether what a device captures while it is tried goes to the capture
// buffer: kept for a recording's start, dropped for a warm-up.
enum class Trial { kept, dropped };

// Lists the input devices, keeps those with one input stream in an accepted
// format, orders them default first, then built-in, and opens them in turn
// until one has sound (a 180 ms probe on `shared.clock`); with every device
// mute, it stays on the default one. With the trial kept, the buffer holds
// the chosen device's samples only (it is emptied after each device left),
// and the stream comes back still on trial.
Result<InputStream> open_input_stream(const std::shared_ptr<platform::AudioHal>& hal,
                                      const CaptureShared& shared, Trial trial);
Result<InputStream> open_device(const std::shared_ptr<platform::AudioHal>& hal,
                                platform::AudioObjectID device, const CaptureShared& shared,
                                Trial trial = Trial::dropped);
Result<StreamFormat> stream_format(platform::AudioHal& hal, platform::AudioObjectID device);
// The device's display name, or "microfone <id>" when it cannot be read.
std::string device_name(platform::AudioHal& hal, platform::AudioObjectID device);

}  // namespace velquin::audio
