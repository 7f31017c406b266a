/*
 * Presents the sources of a PulseAudio server as devices and streams of the AudioHal interface and
 * feeds their recorded sound to registered I/O procedures. Public calls take the threaded main
 * loop's lock, send a request to the server and wait, for a bounded time, until a callback on the
 * loop thread signals the answer. Sources map to two id ranges, one for devices and one for their
 * streams, with the source index as the offset in both. A procedure is registered first, then
 * started, which opens a record stream whose read callback calls it on the loop thread. The
 * connection, the main loop and the table of procedures are shared state, guarded by the loop
 * lock.
 */
#include "platform/audio_hal_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "platform/audio_string.h"
#include "util/logging.h"

namespace velquin::platform {

namespace {

// Record fragments of 10 ms: the level meter and the mute probe see the
// microphone about as often as a hardware I/O cycle would show it.
constexpr pa_usec_t kFragmentUsec = 10'000;
// The stream ids begin where the device ids end, so an index must stay below the distance between
// the two bases. Source 5 is then device kPulseDeviceIdBase + 5 and stream kPulseStreamIdBase + 5,
// and no device id can be mistaken for a stream id.
constexpr std::uint32_t kSourceIndexLimit = kPulseStreamIdBase - kPulseDeviceIdBase;

// Holds the main loop's lock for a scope. libpulse objects may be touched from another thread only
// under this lock, and the loop thread itself must not take it, which is why the public methods
// test pa_threaded_mainloop_in_thread before building one.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A copy of what the server said about one source. It holds its own strings and records, so it
// stays usable after the callback that filled it has returned.
struct Source {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string bus;
  pa_sample_spec sample_format{};
  pa_channel_map channel_map{};
  bool is_monitor = false;
  bool is_hardware = false;

  // A monitor source records what a sink plays, not a microphone, so it is left out. The index
  // bound keeps device_id inside the device range, and it also rejects the default
  // PA_INVALID_INDEX, the largest 32-bit value.
  bool is_input_device() const { return !is_monitor && index < kSourceIndexLimit; }
  AudioObjectID device_id() const { return kPulseDeviceIdBase + index; }
};

// The info record and its strings belong to libpulse and last only for the callback, hence the
// copies. A missing name becomes an empty string, a missing description falls back to the name,
// and a missing bus property leaves `bus` empty.
Source source_of(const pa_source_info& info) {
  Source source;
  source.index = info.index;
  source.name = info.name ? info.name : "";
  source.description = info.description ? info.description : source.name;
  if (const char* bus = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_BUS)) source.bus = bus;
  source.sample_format = info.sample_spec;
  source.channel_map = info.channel_map;
  source.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  source.is_hardware = (info.flags & PA_SOURCE_HARDWARE) != 0;
  return source;
}

// The bus is tested before the hardware flag, so a USB or Bluetooth source keeps its transport
// whether or not the flag is set. A source without a known bus is virtual when the server does not
// mark it as hardware, otherwise built-in: a "pci" source with the flag ends up built-in.
std::uint32_t transport_of(const Source& source) {
  if (source.bus == "usb") return kAudioDeviceTransportTypeUSB;
  if (source.bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  if (!source.is_hardware) return kAudioDeviceTransportTypeVirtual;
  return kAudioDeviceTransportTypeBuiltIn;
}

// Describes the samples `start` asks the server for, not the source's native ones: 32-bit packed
// interleaved floats at the source's own rate and channel count. A stereo source gives 4 * 2 = 8
// bytes per frame, and the same per packet, since a packet is one frame. The two must change
// together, or callers would misread the buffers.
AudioStreamBasicDescription float_format_of(const Source& source) {
  AudioStreamBasicDescription format;
  format.mSampleRate = source.sample_format.rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mChannelsPerFrame = source.sample_format.channels;
  format.mBytesPerFrame = 4 * source.sample_format.channels;
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mFramesPerPacket = 1;
  format.mBitsPerChannel = 32;
  return format;
}

// The range is half-open: `base` gives 0, `end` gives nothing. An empty result means the object is
// of another kind or unknown.
std::optional<std::uint32_t> index_in(AudioObjectID object, AudioObjectID base, AudioObjectID end) {
  if (object < base || object >= end) return std::nullopt;
  return object - base;
}

// One property's value: a list of ids, a fixed-size record, or a name.
struct PropertyValue {
  OSStatus status = kAudioNoError;
  // Lists may be read in part when the caller has little room; a single record is written whole or
  // refused.
  bool is_list = false;
  std::vector<std::uint8_t> bytes;
  // Set only for the name property. The string object is made later, in get_property_data, so a
  // mere size query allocates nothing the caller would have to release.
  std::optional<std::string> name;

  static PropertyValue failed(OSStatus status) {
    PropertyValue value;
    value.status = status;
    return value;
  }
  // Copies the record byte for byte, so T has to be trivially copyable, and its exact type decides
  // the size the caller sees. This is why the alive flag is cast to std::uint32_t before it comes
  // here.
  template <class T>
  static PropertyValue of(const T& record) {
    PropertyValue value;
    value.bytes.resize(sizeof record);
    std::memcpy(value.bytes.data(), &record, sizeof record);
    return value;
  }
  static PropertyValue list(const std::vector<AudioObjectID>& ids) {
    PropertyValue value;
    value.is_list = true;
    value.bytes.resize(ids.size() * sizeof(AudioObjectID));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!ids.empty()) std::memcpy(value.bytes.data(), ids.data(), value.bytes.size());
    return value;
  }
};

}  // namespace

// Does the work behind the public class. Apart from construction and destruction, its methods
// expect the loop lock to be held, and those that wait must run outside the loop thread, since
// that thread delivers the answers.
struct PulseAudioHal::Impl {
  // One registered I/O procedure. The stream's callbacks hold a raw pointer to it, so it must stay
  // at the same address and outlive those callbacks; the map therefore keeps it behind a
  // unique_ptr, and `disconnect` runs before it is erased.
  struct Proc {
    Impl* owner = nullptr;
    AudioObjectID device = 0;
    std::uint32_t source_index = PA_INVALID_INDEX;
    AudioDeviceIOProc function = nullptr;
    void* client_data = nullptr;
    // Set by `start`, released and set back to null by `disconnect`. Null means there are no
    // callbacks to detach.
    pa_stream* stream = nullptr;
    // Kept here so that a stream failing later can be named in the log without asking the server,
    // which may be gone by then.
    std::string source_description;
    std::uint32_t channels = 0;
    // Stamped on the next buffer as its sample time, so it is advanced only after that buffer has
    // been handed over.
    std::uint64_t frames_delivered = 0;
    // Set once the stream runs, so a failure after that is reported.
    bool running = false;

    // Zero until `start` has set `channels`, so it may be used as a divisor only once a stream has
    // been opened.
    std::size_t frame_bytes() const { return sizeof(float) * channels; }
  };

  pa_threaded_mainloop* loop = nullptr;
  // Null while no server answers.
  pa_context* context = nullptr;
  // How long any one answer of the server is waited for.
  std::chrono::milliseconds reply_wait{0};
  std::string description;
  std::map<AudioDeviceIOProcID, std::unique_ptr<Proc>> procs;
  // Starts at 1 because 0 is never a valid handle. It only counts up, so a destroyed procedure's
  // handle is not given to a later one.
  AudioDeviceIOProcID next_proc_id = 1;

  // The connection goes first, while the loop still runs and can carry the streams' farewell; then
  // the procedures their callbacks pointed to. The inner scope releases the lock before the loop
  // is freed, since freeing joins the loop thread, which needs that lock to finish. Without a loop
  // nothing else was created.
  ~Impl() {
    if (!loop) return;
    {
      LoopLock lock(loop);
      drop_context();
      procs.clear();
    }
    pa_threaded_mainloop_free(loop);
  }

  // With the loop locked. The streams go with the connection they belong to;
  // their procedures stay registered, never called again.
  void drop_context() {
    // Streams are closed before the context because `disconnect` may wait for the server, and that
    // wait sets its timer on the context.
    for (auto& [id, proc] : procs) disconnect(*proc);
    if (!context) return;
    // The callback is removed before the disconnect, which itself changes the context's state, so
    // no notice reaches an Impl that is letting go of the connection.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // Wakes threads blocked in `await`, which then test their own conditions again. The 0 means the
  // signalling callback does not wait for them to take note.
  void wake() { pa_threaded_mainloop_signal(loop, 0); }

  bool connected() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

  // No server answered, or the one that did has gone (ended, restarted). A
  // server that hangs with its socket open is not lost: it may answer again.
  bool lost() const { return !context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }

  // Gives PulseAudio's own error numbers, which are positive, as the status. A context that
  // reports no error becomes PA_ERR_UNKNOWN: passing its 0 on would equal kAudioNoError and make a
  // failure look like success.
  OSStatus server_error() const {
    if (!context) return PA_ERR_CONNECTIONREFUSED;
    const int code = pa_context_errno(context);
    return code > 0 ? code : PA_ERR_UNKNOWN;
  }

  struct Deadline {
    Impl* impl;
    bool passed = false;
  };

  // Runs on the loop thread. It sets the flag before waking the waiter, which would otherwise find
  // nothing changed and go back to sleep.
  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    deadline->impl->wake();
  }

  // With the loop locked: waits until `done()`, for at most `reply_wait`, so
  // a server that hangs with its socket open holds no caller up for the
  // 30 s libpulse itself allows a request. False when the time ran out.
  template <class Done>
  bool await(Done done) {
    // An answer that is already there needs neither a timer nor a wait. Otherwise the wait below
    // gives up the lock while it sleeps, so callbacks, and other threads' calls, can run before
    // this returns.
    if (done()) return true;
    Deadline deadline{this};
    const pa_usec_t usec = static_cast<pa_usec_t>(reply_wait.count()) * PA_USEC_PER_MSEC;
    pa_time_event* timer = pa_context_rttime_new(context, pa_rtclock_now() + usec, &on_deadline, &deadline);
    while (!done() && !deadline.passed) pa_threaded_mainloop_wait(loop);
    // The timer points at `deadline` on this stack frame, so it must be freed before returning.
    if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
    // Asked once more instead of returning `!passed`, so an answer that came together with the
    // deadline still counts.
    return done();
  }

  // With the loop locked: waits for `operation` to end. PA_ERR_TIMEOUT when
  // the server did not answer in time (the operation is cancelled, so its
  // late answer reaches no one); the server's error when the operation could
  // not be issued or a lost connection cancelled it.
  OSStatus finish(pa_operation* operation) {
    // libpulse returns no operation when it could not send the request; the reason is then in the
    // context's error.
    if (!operation) return server_error();
    const bool answered = await([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // Callers pass query records on their own stack as userdata. Without the cancel, a late answer
    // would write into a frame that has already returned.
    if (!answered) pa_operation_cancel(operation);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    if (!answered) return PA_ERR_TIMEOUT;
    return done ? kAudioNoError : server_error();
  }

  struct SourceQuery {
    Impl* impl;
    std::vector<Source> sources;
    int error = 0;
  };

  // libpulse calls this once per source with `eol` 0, then once more with a positive value at the
  // end of the list or a negative one on failure. Only that last call wakes the waiter. The error
  // is stored at once, as the context's error number may change with later requests.
  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol < 0) query->error = pa_context_errno(context);
    if (eol == 0 && info) query->sources.push_back(source_of(*info));
    if (eol != 0) query->impl->wake();
  }

  OSStatus all_sources(std::vector<Source>& sources) {
    if (!connected()) return server_error();
    SourceQuery query{this, {}, 0};
    if (OSStatus status = finish(pa_context_get_source_info_list(context, &on_source, &query))) return status;
    if (query.error) return server_error();
    sources = std::move(query.sources);
    return kAudioNoError;
  }

  // `found` stays empty when the server has no such source.
  OSStatus source_at(std::uint32_t index, std::optional<Source>& found) {
    // Cleared first, so a caller's old value never survives a failed query.
    found.reset();
    if (!connected()) return server_error();
    SourceQuery query{this, {}, 0};
    const OSStatus status = finish(pa_context_get_source_info_by_index(context, index, &on_source, &query));
    // A missing source is an answer, not a failure: the result is success with `found` empty. It
    // is tested before the general errors, which would otherwise hide the difference between an
    // unplugged device and a server in trouble.
    if (query.error == PA_ERR_NOENTITY) return kAudioNoError;
    if (status) return status;
    if (query.error) return server_error();
    if (!query.sources.empty()) found = std::move(query.sources.front());
    return kAudioNoError;
  }

  // As `source_at`, but a monitor, or a source beyond the id range, is treated as if it did not
  // exist. Callers therefore check both the status and `found`.
  OSStatus input_device_at(std::uint32_t index, std::optional<Source>& found) {
    const OSStatus status = source_at(index, found);
    if (found && !found->is_input_device()) found.reset();
    return status;
  }

  struct DefaultQuery {
    Impl* impl;
    std::optional<std::string> name;
  };

  static void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<DefaultQuery*>(userdata);
    if (info && info->default_source_name) query->name = info->default_source_name;
    query->impl->wake();
  }

  // Takes two requests: the server names its default source, then that name is looked up to get
  // its index. No default name, a name that no longer exists, or a default that is a monitor each
  // give success with kAudioObjectUnknown.
  OSStatus default_device(AudioObjectID& id) {
    id = kAudioObjectUnknown;
    if (!connected()) return server_error();
    DefaultQuery server{this, {}};
    if (OSStatus status = finish(pa_context_get_server_info(context, &on_server, &server))) return status;
    if (!server.name) return kAudioNoError;
    SourceQuery query{this, {}, 0};
    const OSStatus status =
        finish(pa_context_get_source_info_by_name(context, server.name->c_str(), &on_source, &query));
    if (query.error == PA_ERR_NOENTITY) return kAudioNoError;
    if (status) return status;
    if (query.error) return server_error();
    if (!query.sources.empty() && query.sources.front().is_input_device()) {
      id = query.sources.front().device_id();
    }
    return kAudioNoError;
  }

  // Answers a property read in three steps by the kind of object: the system object, a device id,
  // then a stream id. Device and stream reads ask the server again every time, so nothing cached
  // can outlive an unplugged source.
  PropertyValue read(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    if (object == kAudioObjectSystemObject) {
      // Without a server there is no microphone at all, as on a machine
      // that has none.
      if (lost() && address.mSelector == kAudioHardwarePropertyDevices) return PropertyValue::list({});
      if (lost() && address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
        return PropertyValue::of(kAudioObjectUnknown);
      }
      if (address.mSelector == kAudioHardwarePropertyDevices) {
        std::vector<Source> sources;
        if (OSStatus status = all_sources(sources)) return PropertyValue::failed(status);
        std::vector<AudioObjectID> ids;
        for (const Source& source : sources) {
          if (source.is_input_device()) ids.push_back(source.device_id());
        }
        return PropertyValue::list(ids);
      }
      if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
        AudioObjectID id = kAudioObjectUnknown;
        if (OSStatus status = default_device(id)) return PropertyValue::failed(status);
        return PropertyValue::of(id);
      }
      return PropertyValue::failed(kAudioHardwareUnknownPropertyError);
    }
    // Covers exactly the ids below the stream base; `*index` is the source index again.
    if (auto index = index_in(object, kPulseDeviceIdBase, kPulseStreamIdBase)) {
      std::optional<Source> source;
      if (OSStatus status = input_device_at(*index, source)) return PropertyValue::failed(status);
      // Must come before the missing-source check: a vanished source is a valid 0 here, while for
      // the other properties it is kAudioHardwareBadObjectError.
      if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
        return PropertyValue::of(static_cast<std::uint32_t>(source ? 1 : 0));
      }
      if (!source) return PropertyValue::failed(kAudioHardwareBadObjectError);
      switch (address.mSelector) {
        case kAudioDevicePropertyStreams: {
          // A source has exactly one stream, an input one. Asking in the input or global scope
          // yields its id; another scope yields an empty list, not an error, so the device shows
          // no output streams.
          const bool input = address.mScope == kAudioObjectPropertyScopeInput ||
                             address.mScope == kAudioObjectPropertyScopeGlobal;
          return PropertyValue::list(input ? std::vector<AudioObjectID>{kPulseStreamIdBase + *index}
                                           : std::vector<AudioObjectID>{});
        }
        case kAudioDevicePropertyTransportType:
          return PropertyValue::of(transport_of(*source));
        case kAudioDevicePropertyBufferFrameSize:
          return fragment_of(object);
        case kAudioObjectPropertyName: {
          PropertyValue value;
          value.name = source->description;
          return value;
        }
        default:
          return PropertyValue::failed(kAudioHardwareUnknownPropertyError);
      }
    }
    if (auto index = index_in(object, kPulseStreamIdBase, kPulseStreamIdBase + kSourceIndexLimit)) {
      std::optional<Source> source;
      if (OSStatus status = input_device_at(*index, source)) return PropertyValue::failed(status);
      if (!source) return PropertyValue::failed(kAudioHardwareBadObjectError);
      if (address.mSelector == kAudioStreamPropertyVirtualFormat) {
        return PropertyValue::of(float_format_of(*source));
      }
      return PropertyValue::failed(kAudioHardwareUnknownPropertyError);
    }
    return PropertyValue::failed(kAudioHardwareBadObjectError);
  }

  // A handle is accepted only together with the device it was created for; a valid handle with the
  // wrong device is treated as unknown.
  Proc* find_proc(AudioObjectID device, AudioDeviceIOProcID proc_id) {
    auto it = procs.find(proc_id);
    if (it == procs.end() || it->second->device != device) return nullptr;
    return it->second.get();
  }

  // Runs on the loop thread with the loop lock held, and takes fragments until the record buffer
  // is empty. (size_t)-1 is libpulse's error value for the readable size, not an amount.
  static void on_readable(pa_stream* stream, std::size_t, void* userdata) {
    auto* proc = static_cast<Proc*>(userdata);
    for (;;) {
      const std::size_t readable = pa_stream_readable_size(stream);
      if (readable == 0 || readable == static_cast<std::size_t>(-1)) return;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole in the record buffer (data null) carries no samples, but it
      // takes its place in the stream's time.
      if (data) deliver(*proc, data, bytes);
      // Counted after delivery, so a buffer is stamped with the position of its first frame. With
      // 8-byte frames, a 3840-byte fragment moves the count by 480: the first buffer is stamped 0,
      // the next 480. Holes are counted as well, so the sound after one keeps its true position.
      proc->frames_delivered += bytes / proc->frame_bytes();
      // The data belongs to libpulse until this call, so it has to follow the delivery. A hole
      // must be dropped too, or the next peek would return it again.
      pa_stream_drop(stream);
    }
  }

  // Wraps the bytes as one interleaved buffer. The buffer, list and time stamp live on this stack
  // and the samples in libpulse, so the procedure must copy what it wants to keep. It gets a null
  // output list and a host time of 0, and its returned status is ignored.
  static void deliver(Proc& proc, const void* data, std::size_t bytes) {
    const AudioBuffer buffer{proc.channels, static_cast<std::uint32_t>(bytes), data};
    const AudioBufferList list{1, &buffer};
    const AudioTimeStamp stamp{static_cast<double>(proc.frames_delivered), 0};
    try {
      proc.function(proc.device, &stamp, &list, &stamp, nullptr, &stamp, proc.client_data);
    } catch (...) {
      // Nothing may unwind into libpulse.
    }
  }

  static void on_stream_state(pa_stream* stream, void* userdata) {
    auto* proc = static_cast<Proc*>(userdata);
    // Only a stream that had been running is logged here. A failure while connecting is reported
    // by `start`, which this callback wakes, and `disconnect` clears `running` first so that
    // closing on purpose is not reported as a loss.
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && proc->running) {
      proc->running = false;
      logging::audio().error("audio: a captura de {} terminou: {}", proc->source_description,
                  pa_strerror(pa_context_errno(proc->owner->context)));
    }
    proc->owner->wake();
  }

  OSStatus start(Proc& proc) {
    if (proc.stream) return kAudioNoError;
    std::optional<Source> source;
    if (OSStatus status = input_device_at(proc.source_index, source)) return status;
    if (!source) return kAudioHardwareBadObjectError;

    // Asks for floats at the source's own rate and channel count, leaving the conversion to the
    // server. This has to agree with `float_format_of`, which is what callers were told to expect.
    const pa_sample_spec delivered{PA_SAMPLE_FLOAT32LE, source->sample_format.rate, source->sample_format.channels};
    pa_stream* stream = pa_stream_new(context, "Velquin", &delivered, &source->channel_map);
    if (!stream) return server_error();
    // Stored before connecting, so that `disconnect` finds the stream and releases it if one of
    // the steps below fails.
    proc.stream = stream;
    proc.channels = delivered.channels;
    proc.source_description = source->description;
    pa_stream_set_state_callback(stream, &on_stream_state, &proc);
    pa_stream_set_read_callback(stream, &on_readable, &proc);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // the server's choice for every field...
    // In bytes: at 48000 Hz in stereo, 10 ms are 480 frames of 8 bytes, so 3840.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &delivered));  // ...but this
    // A stream that followed the default elsewhere would no longer be the
    // device the caller opened; with the source gone it fails instead.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    OSStatus status = kAudioNoError;
    if (pa_stream_connect_record(stream, source->name.c_str(), &attributes, flags) < 0) {
      status = server_error();
    } else if (!await([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; })) {
      status = PA_ERR_TIMEOUT;
    } else if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      status = server_error();
    }
    // `status` holds a PulseAudio error number on each path leading here, so pa_strerror can put
    // it into words.
    if (status != kAudioNoError) {
      logging::audio().warn("audio: não consegui gravar de {}: {}",
          source->description, pa_strerror(status));
      disconnect(proc);
      return status;
    }
    // Set only once the stream is ready; from here on `fragment_of`, `set_fragment` and
    // `current_time` take it into account.
    proc.running = true;
    return kAudioNoError;
  }

  static void on_operation_done(pa_stream*, int, void* userdata) { static_cast<Impl*>(userdata)->wake(); }

  // With the loop locked: the device's first running stream, or null.
  Proc* running_proc_of(AudioObjectID device) {
    // The map is ordered by handle, so with several running streams on a device the one registered
    // earliest answers for it.
    for (auto& [id, proc] : procs) {
      if (proc->device == device && proc->running) return proc.get();
    }
    return nullptr;
  }

  // With the loop locked: the fragment the server granted the device's
  // running stream, in frames.
  PropertyValue fragment_of(AudioObjectID device) {
    Proc* proc = running_proc_of(device);
    if (!proc) return PropertyValue::failed(kAudioHardwareNotRunningError);
    // The server may grant another size than the one requested, so the value is read back from the
    // stream and turned into frames: 3840 bytes at 8 bytes a frame are 480.
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(proc->stream);
    if (!granted) return PropertyValue::failed(server_error());
    return PropertyValue::of(static_cast<std::uint32_t>(granted->fragsize / proc->frame_bytes()));
  }

  // With the loop locked.
  OSStatus set_fragment(AudioObjectID device, std::uint32_t frames) {
    // A fragment size belongs to a stream, not to the source, so each running stream of the device
    // is changed in turn. The first failure ends the loop, and the streams before it keep their
    // new size.
    for (auto& [id, proc] : procs) {
      if (proc->device != device || !proc->running) continue;
      pa_buffer_attr attributes;
      // All bits set makes each field (uint32_t)-1, which libpulse reads as "the server decides";
      // only the fragment size is then given. For 256 stereo frames that is 256 * 8 = 2048 bytes.
      std::memset(&attributes, 0xff, sizeof attributes);
      attributes.fragsize = static_cast<std::uint32_t>(frames * proc->frame_bytes());
      if (OSStatus status =
              finish(pa_stream_set_buffer_attr(proc->stream, &attributes, &on_operation_done, this))) {
        return status;
      }
    }
    return kAudioNoError;
  }

  // With the loop locked: how far the server has written the device's running
  // stream, from timing it reports now rather than the last it sent. What the
  // source itself still buffers is left out: sources that make their sound
  // up (sine, null) report latencies no sound ever fills.
  OSStatus current_time(AudioObjectID device, AudioTimeStamp& time) {
    Proc* proc = running_proc_of(device);
    if (!proc) return kAudioHardwareNotRunningError;
    if (OSStatus status = finish(pa_stream_update_timing_info(proc->stream, &on_operation_done, this))) {
      return status;
    }
    const pa_timing_info* timing = pa_stream_get_timing_info(proc->stream);
    // The server's write position can be marked as unreliable, and a negative one is no position
    // in the stream, so neither is turned into a time.
    if (!timing || timing->write_index_corrupt || timing->write_index < 0) return server_error();
    // The write index counts bytes. The integer division keeps whole frames: 9600 bytes at 8 bytes
    // a frame are sample 1200.
    time.mSampleTime = static_cast<double>(timing->write_index / static_cast<std::int64_t>(proc->frame_bytes()));
    return kAudioNoError;
  }

  // With the loop locked, so no read callback is running; after it none can
  // start, and the server has let go of the stream (or the connection is
  // gone, or the server did not answer in time: the stream, left to libpulse,
  // has no callbacks any more).
  void disconnect(Proc& proc) {
    pa_stream* stream = proc.stream;
    if (!stream) return;
    proc.running = false;
    // Detached before the wait below, which gives up the lock: fragments arriving meanwhile must
    // not reach the procedure any more.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    // A stream that has already failed or ended is not asked to disconnect, so a lost connection
    // costs no wait here.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && pa_stream_disconnect(stream) == 0) {
      await([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
    }
    // The state callback stays until now because it is what wakes the wait above. It has to go
    // before the reference does, since the stream may live on in libpulse while `proc` is
    // destroyed.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    proc.stream = nullptr;
  }

  static void on_context_state(pa_context*, void* userdata) { static_cast<Impl*>(userdata)->wake(); }

  struct ServerQuery {
    Impl* impl;
    std::string text;
  };

  static void on_server_description(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<ServerQuery*>(userdata);
    if (info) {
      query->text = std::string(info->server_name ? info->server_name : "?") + " " +
                    (info->server_version ? info->server_version : "?");
    }
    query->impl->wake();
  }

  // With the loop locked. Returns the error text, empty on success.
  std::string await_connection() {
    // The context passes through several connecting states that count as good, so the wait ends
    // only at READY or at a state that is no longer good.
    const bool settled = await([&] {
      const pa_context_state_t now = pa_context_get_state(context);
      return now == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(now);
    });
    if (connected()) return {};
    return pa_strerror(settled ? server_error() : PA_ERR_TIMEOUT);
  }

  // With the loop locked: replaces the connection with a new one to the
  // server libpulse finds now. Returns the error text, empty on success; on
  // failure no connection is kept.
  std::string reconnect() {
    drop_context();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Velquin");
    if (!context) return "libpulse: context could not be created";
    pa_context_set_state_callback(context, &on_context_state, this);
    std::string failure;
    // A null server name leaves the choice to libpulse's configuration. NOAUTOSPAWN keeps libpulse
    // from launching a server of its own when none is running, so the absence shows up as a
    // failure.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      failure = pa_strerror(pa_context_errno(context));
    } else {
      failure = await_connection();
    }
    if (!failure.empty()) {
      drop_context();
      return failure;
    }
    ServerQuery query{this, {}};
    // Asked only to describe the server for the log. The result is not checked, since a connection
    // that is ready is kept even without this text.
    finish(pa_context_get_server_info(context, &on_server_description, &query));
    const char* address = pa_context_get_server(context);
    description = query.text + " em " + (address ? address : "?");
    return {};
  }
};

// Separates two kinds of failure. Without a main loop there can be no object, so that is an error.
// Without a server the object is still returned, with the reason in `failure`, because
// reconnect_if_lost can connect it later.
Result<PulseAudioHal::Started> PulseAudioHal::start(std::chrono::milliseconds wait) {
  auto impl = std::make_unique<Impl>();
  impl->reply_wait = wait;
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) return make_error("libpulse: main loop could not be created");
  if (pa_threaded_mainloop_start(impl->loop) < 0) {
    pa_threaded_mainloop_free(impl->loop);
    // The loop was freed just above, so the pointer is cleared to keep ~Impl from locking and
    // freeing it again.
    impl->loop = nullptr;
    return make_error("libpulse: main loop could not be started");
  }
  std::string failure;
  {
    LoopLock lock(impl->loop);
    failure = impl->reconnect();
  }
  return Started{std::shared_ptr<PulseAudioHal>(new PulseAudioHal(std::move(impl))), std::move(failure)};
}

// The strict form of `start`: a server that does not answer is an error here, and the object made
// for it is dropped.
Result<std::shared_ptr<PulseAudioHal>> PulseAudioHal::connect(std::chrono::milliseconds wait) {
  auto started = start(wait);
  if (!started) return make_error(started.error());
  if (!started->failure.empty()) return make_error(started->failure);
  return std::move(started->hal);
}

// Does nothing on the loop thread, which cannot wait for its own answers, nor while the connection
// is still good. A failed attempt leaves no context, so `lost` stays true and the next call tries
// again. Only success is logged, as this runs before each device search.
void PulseAudioHal::reconnect_if_lost() {
  if (pa_threaded_mainloop_in_thread(impl_->loop)) return;
  LoopLock lock(impl_->loop);
  if (!impl_->lost()) return;
  const std::string failure = impl_->reconnect();
  if (failure.empty()) logging::audio().info("audio: servidor de som {}", impl_->description);
}

PulseAudioHal::PulseAudioHal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseAudioHal::~PulseAudioHal() = default;

const std::string& PulseAudioHal::description() const { return impl_->description; }

// Performs the full read just to learn its size. For a name this is the size of the reference, not
// the length of the text. The device list may change before the data is fetched, so
// get_property_data goes by the room it is given.
OSStatus PulseAudioHal::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t* size) {
  if (!size || pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  LoopLock lock(impl_->loop);
  const PropertyValue value = impl_->read(object, address);
  if (value.status != kAudioNoError) return value.status;
  *size = static_cast<std::uint32_t>(value.name ? sizeof(AudioStringRef) : value.bytes.size());
  return kAudioNoError;
}

OSStatus PulseAudioHal::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t* size, void* data) {
  if (!size || !data || pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  PropertyValue value;
  {
    LoopLock lock(impl_->loop);
    value = impl_->read(object, address);
  }
  if (value.status != kAudioNoError) return value.status;
  if (value.name) {
    // Checked before the string is allocated, so a refused call leaves no object behind. On
    // success the caller owns the string and hands it back through string_release.
    if (*size < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
    AudioStringRef string = new AudioString{*value.name};
    std::memcpy(data, &string, sizeof string);
    *size = sizeof string;
    return kAudioNoError;
  }
  std::size_t bytes = value.bytes.size();
  if (value.is_list) {
    // Cuts a list to the whole ids that fit: room for 10 bytes takes 10 / 4 * 4 = 8, two ids. If
    // only one id exists, 4 bytes are written. The caller learns the real amount from `size`.
    bytes = std::min<std::size_t>(bytes, *size / sizeof(AudioObjectID) * sizeof(AudioObjectID));
  } else if (*size < bytes) {
    return kAudioHardwareBadPropertySizeError;
  }
  if (bytes) std::memcpy(data, value.bytes.data(), bytes);
  *size = static_cast<std::uint32_t>(bytes);
  return kAudioNoError;
}

OSStatus PulseAudioHal::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t size, const void* data) {
  if (pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  if (address.mSelector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareUnknownPropertyError;
  // Only device ids are accepted; the system object and stream ids have no buffer size to set.
  if (!index_in(object, kPulseDeviceIdBase, kPulseStreamIdBase)) return kAudioHardwareBadObjectError;
  std::uint32_t frames = 0;
  if (OSStatus status = read_buffer_frame_size(size, data, frames)) return status;
  LoopLock lock(impl_->loop);
  return impl_->set_fragment(object, frames);
}

bool PulseAudioHal::string_get_c_string(AudioStringRef string, char* buffer, std::size_t capacity) {
  // The terminating zero needs a byte as well: "Mic" takes a capacity of 4. Text that does not fit
  // is refused, not cut, so no UTF-8 character is split.
  if (!string || !buffer || string->utf8.size() + 1 > capacity) return false;
  std::memcpy(buffer, string->utf8.c_str(), string->utf8.size() + 1);
  return true;
}

// The counterpart of the allocation in get_property_data: call it once for each name read. A null
// reference is harmless to delete.
void PulseAudioHal::string_release(AudioStringRef string) { delete string; }

// Only registers the procedure after checking that the device exists now; no stream is opened
// until device_start. The handle is set to 0 before the other checks, so a failed call leaves the
// caller with an invalid one. `client_data` is stored as a plain pointer and must stay valid as
// long as the procedure can be called.
OSStatus PulseAudioHal::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                          AudioDeviceIOProcID* proc_id) {
  if (!proc_id || pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  *proc_id = 0;
  if (!proc) return kAudioHardwareIllegalOperationError;
  const auto index = index_in(device, kPulseDeviceIdBase, kPulseStreamIdBase);
  if (!index) return kAudioHardwareBadObjectError;
  LoopLock lock(impl_->loop);
  std::optional<Source> source;
  if (OSStatus status = impl_->input_device_at(*index, source)) return status;
  if (!source) return kAudioHardwareBadObjectError;
  auto entry = std::make_unique<Impl::Proc>();
  entry->owner = impl_.get();
  entry->device = device;
  entry->source_index = *index;
  entry->function = proc;
  entry->client_data = client_data;
  *proc_id = impl_->next_proc_id++;
  impl_->procs[*proc_id] = std::move(entry);
  return kAudioNoError;
}

OSStatus PulseAudioHal::device_start(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  if (pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  LoopLock lock(impl_->loop);
  Impl::Proc* proc = impl_->find_proc(device, proc_id);
  if (!proc) return kAudioHardwareIllegalOperationError;
  return impl_->start(*proc);
}

// Closes the stream but keeps the registration, so the handle stays valid until
// destroy_io_proc_id. Stopping a procedure that has no stream succeeds without doing anything.
// From inside the procedure the call is refused, because it would wait on the very thread it runs
// on.
OSStatus PulseAudioHal::device_stop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  if (pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  LoopLock lock(impl_->loop);
  Impl::Proc* proc = impl_->find_proc(device, proc_id);
  if (!proc) return kAudioHardwareIllegalOperationError;
  impl_->disconnect(*proc);
  return kAudioNoError;
}

OSStatus PulseAudioHal::device_get_current_time(AudioObjectID device, AudioTimeStamp* time) {
  if (!time || pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  LoopLock lock(impl_->loop);
  return impl_->current_time(device, *time);
}

OSStatus PulseAudioHal::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  if (pa_threaded_mainloop_in_thread(impl_->loop)) return kAudioHardwareIllegalOperationError;
  LoopLock lock(impl_->loop);
  Impl::Proc* proc = impl_->find_proc(device, proc_id);
  if (!proc) return kAudioHardwareIllegalOperationError;
  // A procedure destroyed while running is stopped first, as the hardware does.
  impl_->disconnect(*proc);
  // Comes after `disconnect` because the stream's callbacks point at the entry erased here.
  impl_->procs.erase(proc_id);
  return kAudioNoError;
}

}  // namespace velquin::platform
