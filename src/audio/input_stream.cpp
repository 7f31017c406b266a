/*
 * Picks a microphone, opens it through the hardware layer and carries its sound to the capture
 * buffer and the level meter. open_input_stream ranks the usable devices and has open_device start
 * them in turn, then reads the counters io_proc keeps in the stream's context to tell whether a
 * device is mute. On the hardware's thread, io_proc mixes a buffer to mono, stores it while a
 * recording or trial is on, publishes the position reached and sends levels. The hardware holds
 * the context's raw address, so a stream must stop the device and destroy the procedure before
 * freeing it.
 */
#include "audio/input_stream.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "util/logging.h"
#include "util/text.h"

namespace velquin::audio {

using namespace std::chrono_literals;
using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::OSStatus;

namespace {

constexpr auto kProbeTime = 180ms;
// At 48 kHz the probe time is worth 8640 frames. With fewer than 512 the device has hardly begun
// to deliver, so its silence proves nothing and it is not rejected as mute.
constexpr std::uint32_t kProbeMinFrames = 512;
// Below one step of 16-bit sound (about 3e-5), so in mono 16-bit input a single non-zero sample
// counts as signal.
constexpr float kSignalThreshold = 1e-6f;

const char* const kNoDevice = "Nenhum microfone encontrado. Verifique o dispositivo de entrada padrão.";
const char* const kCannotOpen = "Não consegui abrir o microfone. Verifique o dispositivo de entrada.";

// The logger is looked up on the first call and the same one is handed out afterwards.
spdlog::logger& input_log() {
  static auto logger = logging::get("velquin_lib::audio::macos_input");
  return *logger;
}

AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope) {
  return {selector, scope, platform::kAudioObjectPropertyElementMain};
}

// A list property: its size, then that many ids; any failure gives an empty list.
std::vector<AudioObjectID> read_id_list(platform::AudioHal& hal, AudioObjectID object,
                                        const AudioObjectPropertyAddress& where) {
  std::uint32_t size = 0;
  if (hal.get_property_data_size(object, where, &size) != platform::kAudioNoError) return {};
  // A size that is no whole number of ids cannot be a valid list, so it counts as a failure.
  if (size == 0 || size % sizeof(AudioObjectID) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
  std::uint32_t got = size;
  if (hal.get_property_data(object, where, &got, ids.data()) != platform::kAudioNoError) return {};
  // The list may shrink between the two calls: 12 bytes announced but 8 delivered leaves 2 ids,
  // not 3. The smaller size also keeps the resize from adding zero ids.
  ids.resize(std::min(size, got) / sizeof(AudioObjectID));
  return ids;
}

// Reads a property of fixed size straight into a T, so T must be a plain type the hardware layer
// can fill byte by byte.
template <class T>
std::optional<T> read_value(platform::AudioHal& hal, AudioObjectID object,
                            const AudioObjectPropertyAddress& where) {
  T value{};
  std::uint32_t size = sizeof value;
  if (hal.get_property_data(object, where, &size, &value) != platform::kAudioNoError) return std::nullopt;
  return value;
}

// The input scope leaves out output streams, so a device that only plays sound gives an empty
// list.
std::vector<AudioObjectID> input_streams(platform::AudioHal& hal, AudioObjectID device) {
  return read_id_list(hal, device,
                      address(platform::kAudioDevicePropertyStreams, platform::kAudioObjectPropertyScopeInput));
}

std::optional<AudioObjectID> default_input_device(platform::AudioHal& hal) {
  auto id = read_value<AudioObjectID>(
      hal, platform::kAudioObjectSystemObject,
      address(platform::kAudioHardwarePropertyDefaultInputDevice, platform::kAudioObjectPropertyScopeGlobal));
  // Id 0 stands for no object, so a successful read can still mean there is no default device.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

// A NaN, zero or negative rate gives 0, which accepted_bytes_per_sample then refuses. For example,
// 44099.5 becomes 44100.
std::uint32_t rate_of(double rate) {
  // Nearest integer, halves away from zero; out-of-range values saturate.
  if (!(rate > 0)) return 0;
  const double rounded = std::round(rate);
  // Checked before the cast, because converting a double beyond the target's range is undefined
  // behaviour.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

// A device that passed the format checks, with the two facts that decide its rank.
struct Candidate {
  AudioObjectID id;
  bool is_default;
  bool is_built_in;
};

}  // namespace

std::string device_key(AudioObjectID device) { return fmt::format("hal:{}", device); }

// Must agree with kind_of in pcm.cpp: a layout accepted here but unknown there would be mixed down
// to plain silence.
std::uint32_t accepted_bytes_per_sample(const StreamFormat& format) {
  if (format.rate == 0 || format.bytes_per_frame == 0 || format.channels == 0) return 0;
  if (format.is_big_endian) return 0;
  // Without interleaving each channel has its own buffer, so a frame there is one sample. Stereo
  // 16-bit has 4 bytes per frame interleaved (4 / 2 = 2) and 2 bytes otherwise (2 / 1 = 2).
  const std::uint32_t per_frame = format.is_non_interleaved ? 1 : format.channels;
  if (format.bytes_per_frame % per_frame != 0) return 0;
  const std::uint32_t width = format.bytes_per_frame / per_frame;
  if (format.is_float) return format.bits_per_channel == 32 && width == 4 ? width : 0;
  if (!format.is_signed || !format.is_packed) return 0;
  // Bits and width must match exactly: 24 bits carried in 4 bytes give width 4 and are refused.
  const bool fits = (format.bits_per_channel == 16 && width == 2) ||
                    (format.bits_per_channel == 24 && width == 3) ||
                    (format.bits_per_channel == 32 && width == 4);
  return fits ? width : 0;
}

// Works in a fixed order: probe counters, samples, block count, position, levels. It returns 0 on
// each path, a caught exception included, so a failure here costs one buffer and is not reported
// to the hardware layer.
platform::OSStatus io_proc(platform::AudioObjectID, const platform::AudioTimeStamp*,
                           const platform::AudioBufferList* input_data, const platform::AudioTimeStamp* input_time,
                           platform::AudioBufferList*, const platform::AudioTimeStamp*, void* client_data) {
  // Nothing may leave a callback of the hardware layer.
  try {
    auto* context = static_cast<IoProcContext*>(client_data);
    if (!input_data || !context || input_data->mNumberBuffers == 0) return 0;
    const std::size_t frames = mix_down(*input_data, context->layout, context->mono);
    if (frames == 0) return 0;
    const std::vector<float>& mono = context->mono;

    bool signal = false;
    // One sample above the threshold settles it, so the scan stops there.
    for (float sample : mono) {
      if (std::abs(sample) > kSignalThreshold) {
        signal = true;
        break;
      }
    }
    // Set once and not cleared here, so a short sound anywhere in the probe is enough.
    if (signal) context->signal_seen.store(true, std::memory_order_relaxed);
    context->frames_seen.fetch_add(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);

    const CaptureShared& shared = context->shared;
    // The trial is read first: the worker ends it only after setting the
    // recording flag, so a device leaving its trial for a recording is
    // always seen in one or the other.
    const bool on_trial = context->on_trial.load(std::memory_order_acquire);
    // This reading also decides below whether levels are sent, so a recording that starts while
    // the samples are being stored shows its first level with a later buffer.
    const bool recording = shared.recording->load(std::memory_order_acquire);
    bool filled_a_block = false;
    if (recording || on_trial) {
      auto buffer = shared.buffer->lock();
      // The flags are read again under the buffer's lock: the worker clears
      // them before it empties or takes the buffer, so samples of a recording
      // that has ended, or of a device it left, never land in the next one.
      if (buffer && (shared.recording->load(std::memory_order_relaxed) ||
                     context->on_trial.load(std::memory_order_relaxed))) {
        const std::size_t before = buffer->size();
        buffer->append(mono);
        // Comparing block numbers detects a crossed boundary whatever the append's size. With
        // blocks of B samples, going from B - 10 to B + 470 changes 0 to 1. An append that crosses
        // two boundaries is still reported once.
        filled_a_block = buffer->size() / SampleStore::kBlockSamples != before / SampleStore::kBlockSamples;
      }
    }
    // The buffer's lock has been released by now, so the wake-up is not made while holding it.
    if (filled_a_block && shared.filled) shared.filled->one_more();
    // Only once the samples are in: a Stop that sees the position takes them.
    if (input_time) {
      {
        std::lock_guard<std::mutex> guard(context->position_mutex);
        // The time stamp marks the buffer's first frame; adding the frames gives its end, the
        // value await_captured_until_now compares with the device's clock.
        context->position = input_time->mSampleTime + static_cast<double>(frames);
      }
      context->position_changed.notify_all();
    }
    // A device on trial shows no levels: nothing is recording yet.
    if (!recording) return 0;

    float sum_of_squares = 0;
    for (float sample : mono) sum_of_squares += sample * sample;

    const auto elapsed = shared.clock->now() - shared.base;
    // A clock that stands at or before the base gives 0 instead of a negative count turned into a
    // huge unsigned one.
    const std::uint64_t now_ms =
        elapsed.count() <= 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    std::uint64_t last = shared.last_emit_ms->load(std::memory_order_relaxed);
    // Events come at least 50 ms apart: after one at 1000 ms, 1049 is skipped and 1050 passes. A
    // time earlier than the last event counts as no time passed, so the subtraction cannot wrap.
    if ((now_ms > last ? now_ms - last : 0) < 50) return 0;
    // Streams share this stamp, so if another callback has moved it meanwhile, that one sends the
    // event and this one gives up. The stamp moves before the emission, so a failed one uses up
    // its interval too.
    if (!shared.last_emit_ms->compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) return 0;

    const auto payload = waveform_payload(waveform_levels(sum_of_squares, frames));
    auto sink = shared.sink->lock();
    if (sink && *sink) {
      try {
        (*sink)->emit("waveform-data", payload);
      } catch (...) {
        // A failed emission is dropped.
      }
    }
  } catch (...) {
  }
  return 0;
}

// Takes over a procedure that is already created and started. The key needs the qualified
// audio::device_key because the member of the same name hides the free function.
InputStream::InputStream(std::shared_ptr<platform::AudioHal> hal, AudioObjectID device,
                         platform::AudioDeviceIOProcID proc, std::unique_ptr<IoProcContext> context)
    : hal_(std::move(hal)), key_(audio::device_key(device)), device_(device), proc_(proc), context_(std::move(context)) {}

InputStream::~InputStream() { close(); }

// The context stays at its heap address, so the running I/O procedure's pointer remains valid
// through a move. The source is left without a context, which makes its close() do nothing.
InputStream::InputStream(InputStream&& other) noexcept
    : hal_(std::move(other.hal_)),
      key_(std::move(other.key_)),
      device_(other.device_),
      proc_(std::exchange(other.proc_, 0)),
      context_(std::move(other.context_)) {}

InputStream& InputStream::operator=(InputStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far must be shut down first; otherwise replacing context_ would free
    // memory its running procedure still uses.
    close();
    hal_ = std::move(other.hal_);
    key_ = std::move(other.key_);
    device_ = other.device_;
    proc_ = std::exchange(other.proc_, 0);
    context_ = std::move(other.context_);
  }
  return *this;
}

// The release store pairs with the acquire load in io_proc: a callback that sees the trial over
// also sees the recording flag set before it.
void InputStream::end_trial() {
  if (context_) context_->on_trial.store(false, std::memory_order_release);
}

InputStream::CatchUp InputStream::await_captured_until_now(Clock& clock, Clock::duration bound) {
  if (!hal_ || !context_) return CatchUp::time_unknown;
  platform::AudioTimeStamp now{};
  // The target is read once, so sound captured during the wait does not prolong it.
  if (hal_->device_get_current_time(device_, &now) != platform::kAudioNoError) return CatchUp::time_unknown;
  IoProcContext& context = *context_;
  std::unique_lock<std::mutex> lock(context.position_mutex);
  if (context.position >= now.mSampleTime) return CatchUp::caught_up;
  // With the device at 96000 and the position at 95744, the next buffer of 512 frames moves it to
  // 96256 and ends the wait. The predicate is tested under the mutex io_proc writes the position
  // with, so an update cannot slip by unnoticed.
  const bool caught_up = clock.wait_until(lock, context.position_changed, clock.now() + bound,
                                          [&] { return context.position >= now.mSampleTime; });
  return caught_up ? CatchUp::caught_up : CatchUp::bound_passed;
}

void InputStream::ask_buffer_span(std::chrono::milliseconds span) {
  if (!hal_ || !context_) return;
  // 20 ms at 48000 Hz asks for 960 frames; a fraction is cut off. The 64-bit product keeps a high
  // rate from overflowing before the division.
  const auto frames = static_cast<std::uint32_t>(std::uint64_t{context_->format.rate} * span.count() / 1000);
  if (frames == 0) return;
  (void)hal_->set_property_data(
      device_, address(platform::kAudioDevicePropertyBufferFrameSize, platform::kAudioObjectPropertyScopeGlobal),
      sizeof frames, &frames);
}

// Stops the device, then destroys the procedure, and only then lets the context go. The missing
// context makes a second call, such as the destructor's, return at once.
void InputStream::close() {
  if (!hal_ || !context_) return;
  const OSStatus stopped = hal_->device_stop(device_, proc_);
  const OSStatus destroyed = hal_->destroy_io_proc_id(device_, proc_);
  // Only when both calls fail is the context given up and left allocated; one success is taken to
  // mean that the callbacks have ended.
  if (stopped != platform::kAudioNoError && destroyed != platform::kAudioNoError) {
    // The procedure may still be called with this context: keeping it alive
    // is the only safe choice.
    (void)context_.release();
  }
  context_.reset();
  proc_ = 0;
  // An empty key matches no device's key, so a closed stream is not taken for one that can be
  // reused.
  key_.clear();
}

Result<StreamFormat> stream_format(platform::AudioHal& hal, AudioObjectID device) {
  const auto streams = input_streams(hal, device);
  // Exactly one input stream is required, since its format is taken as the format of the whole
  // device.
  if (streams.size() != 1) {
    return make_error(fmt::format("dispositivo {} tem {} streams de entrada", device, streams.size()));
  }
  platform::AudioStreamBasicDescription description{};
  std::uint32_t size = sizeof description;
  // The virtual format is a property of the stream object, not of the device, hence streams[0].
  const OSStatus status = hal.get_property_data(
      streams[0], address(platform::kAudioStreamPropertyVirtualFormat, platform::kAudioObjectPropertyScopeGlobal),
      &size, &description);
  if (status != platform::kAudioNoError) return make_error(fmt::format("formato virtual {}", status));
  if (description.mFormatID != platform::kAudioFormatLinearPCM) {
    return make_error("stream de entrada não é PCM linear");
  }
  StreamFormat format;
  format.rate = rate_of(description.mSampleRate);
  format.bytes_per_frame = description.mBytesPerFrame;
  format.channels = static_cast<std::uint16_t>(description.mChannelsPerFrame);
  format.bits_per_channel = static_cast<std::uint16_t>(description.mBitsPerChannel);
  const std::uint32_t flags = description.mFormatFlags;
  format.is_float = flags & platform::kAudioFormatFlagIsFloat;
  format.is_signed = flags & platform::kAudioFormatFlagIsSignedInteger;
  format.is_packed = flags & platform::kAudioFormatFlagIsPacked;
  format.is_big_endian = flags & platform::kAudioFormatFlagIsBigEndian;
  format.is_non_interleaved = flags & platform::kAudioFormatFlagIsNonInterleaved;
  return format;
}

std::string device_name(platform::AudioHal& hal, AudioObjectID device) {
  const std::string fallback = fmt::format("microfone {}", device);
  auto string = read_value<platform::AudioStringRef>(
      hal, device, address(platform::kAudioObjectPropertyName, platform::kAudioObjectPropertyScopeGlobal));
  if (!string || !*string) return fallback;
  char buffer[256] = {};
  const bool converted = hal.string_get_c_string(*string, buffer, sizeof buffer);
  // The string belongs to the caller and is released before the result is looked at, so both exits
  // below are covered.
  hal.string_release(*string);
  if (!converted) return fallback;
  const std::size_t length = strnlen(buffer, sizeof buffer);
  if (!text::is_valid_utf8(std::string_view(buffer, length))) return fallback;
  return std::string(buffer, length);
}

Result<InputStream> open_device(const std::shared_ptr<platform::AudioHal>& hal, AudioObjectID device,
                                const CaptureShared& shared, Trial trial) {
  auto format = stream_format(*hal, device);
  if (!format) return make_error(format.error());
  const std::uint32_t width = accepted_bytes_per_sample(*format);
  if (width == 0) return make_error("formato virtual não é PCM suportado");

  // On the heap because the hardware layer keeps this address from the registration until the
  // procedure is destroyed.
  auto context = std::make_unique<IoProcContext>();
  context->shared = shared;
  context->format = *format;
  context->layout = {width, format->bits_per_channel, format->is_float, format->is_signed, format->is_packed,
                     format->is_big_endian};
  // Room made here spares the I/O thread an allocation for buffers of up to 8192 frames.
  context->mono.reserve(8192);
  // Set before the device starts, so the very first callback already knows whether to keep its
  // samples.
  context->on_trial.store(trial == Trial::kept);

  platform::AudioDeviceIOProcID proc = 0;
  const OSStatus created = hal->create_io_proc_id(device, &io_proc, context.get(), &proc);
  if (created != platform::kAudioNoError || proc == 0) {
    return make_error(fmt::format("AudioDeviceCreateIOProcID {}", created));
  }
  const OSStatus started = hal->device_start(device, proc);
  if (started != platform::kAudioNoError) {
    // The procedure has to go before the return frees the context it was registered with.
    hal->destroy_io_proc_id(device, proc);
    return make_error(fmt::format("AudioDeviceStart {}", started));
  }
  input_log().info("audio: IOProc {} Hz, {} ch, sem troca de taxa ({})", format->rate, format->channels,
             device_name(*hal, device));
  return InputStream(hal, device, proc, std::move(context));
}

Result<InputStream> open_input_stream(const std::shared_ptr<platform::AudioHal>& hal,
                                      const CaptureShared& shared, Trial trial) {
  const auto default_device = default_input_device(*hal);
  const auto devices = read_id_list(
      *hal, platform::kAudioObjectSystemObject,
      address(platform::kAudioHardwarePropertyDevices, platform::kAudioObjectPropertyScopeGlobal));

  std::vector<Candidate> candidates;
  for (AudioObjectID id : devices) {
    // Skips output-only devices quietly, before stream_format would build an error text for each.
    if (input_streams(*hal, id).size() != 1) continue;
    auto format = stream_format(*hal, id);
    if (!format) continue;
    if (accepted_bytes_per_sample(*format) == 0) {
      input_log().warn("audio: dispositivo {} com formato não suportado", id);
      continue;
    }
    const auto transport = read_value<std::uint32_t>(
        *hal, id, address(platform::kAudioDevicePropertyTransportType, platform::kAudioObjectPropertyScopeGlobal));
    // A transport type that cannot be read counts as not built-in, which affects only the rank.
    candidates.push_back({id, default_device && *default_device == id,
                          transport && *transport == platform::kAudioDeviceTransportTypeBuiltIn});
  }
  if (candidates.empty()) return make_error(kNoDevice);

  // Equals keep the hardware's order. With 40 on USB, 51 built-in and 63 the default, the devices
  // are tried as 63, 51, 40.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.is_built_in && !b.is_built_in;
  });

  std::string last_error = "nenhum formato aceito";
  std::optional<AudioObjectID> mute_default;
  for (const Candidate& candidate : candidates) {
    auto stream = open_device(hal, candidate.id, shared, trial);
    if (!stream) {
      last_error = stream.error();
      input_log().warn("audio: {} não abriu ({})", candidate.id, last_error);
      continue;
    }
    const std::string name = device_name(*hal, candidate.id);
    // Blocks the worker while io_proc fills the counters read next.
    shared.clock->sleep_for(kProbeTime);
    const std::uint32_t frames = stream->context().frames_seen.load(std::memory_order_relaxed);
    const bool signal = stream->context().signal_seen.load(std::memory_order_relaxed);
    // 300 frames of silence are too few to judge and the device is taken; 8640 silent frames make
    // it mute.
    if (frames < kProbeMinFrames || signal) {
      input_log().info("audio: usando {}", name);
      return std::move(*stream);
    }
    input_log().info("audio: {} está mudo, tentando outro microfone", name);
    if (candidate.is_default) mute_default = candidate.id;
    // Closing comes before the clearing below, or a late callback could put this device's samples
    // back.
    stream->close();
    // Closed, it is called no more: what it left in the buffer goes.
    if (trial == Trial::kept) {
      if (auto buffer = shared.buffer->lock()) buffer->clear();
    }
  }

  if (mute_default) {
    // Opened afresh and without a second probe, as its silence is already known.
    auto stream = open_device(hal, *mute_default, shared, trial);
    if (stream) {
      input_log().info("audio: nenhum microfone com sinal; ficando em {}", device_name(*hal, *mute_default));
      return std::move(*stream);
    }
  }
  // Reached when no usable stream was kept and the default could not be fallen back on. The log
  // gets the last detail, the caller a general message.
  input_log().error("audio: falha ao abrir microfone: {}", last_error);
  return make_error(kCannotOpen);
}

}  // namespace velquin::audio
