#pragma once
// The audio hardware layer over a sound server spoken to through libpulse
// (PulseAudio itself, or PipeWire's PulseAudio server), driven by libpulse's
// threaded main loop.
//
// What the layer's reads mean here:
// - the input devices are the server's sources that are not monitors of an
//   output; the default input device is the server's default source (0 when
//   it has none, or when it is a monitor);
// - device id = kPulseDeviceIdBase + the source's index, and the one input
//   stream of a device has id kPulseStreamIdBase + the same index. The ids
//   last as long as the source: a source that comes back (a USB microphone
//   plugged in again) has a new index, hence a new id;
// - the name is the source's description; the transport comes from its
//   `device.bus` property (usb, bluetooth), else virtual for a source that is
//   not hardware (null, pipe, sine, filter sources), else built in;
// - the virtual format is the source's own rate and channel count as
//   interleaved 32-bit float: the server converts the sample format, never the
//   rate or the channels;
// - a device is alive while its source exists on a connected server;
// - with no server connected there are no devices and no default.
// A started I/O procedure is a record stream on that source (never moved to
// another one) whose read callback calls the procedure. Its sample time counts
// the stream's frames from its start, holes in the record buffer included; the
// device's current time is how far the server has written that stream, as
// its latest timing puts it, whether or not that has reached us yet.
//
// Statuses: a failure of the server or of the connection returns the
// PulseAudio error code (PA_ERR_*, positive) and logs the server's text for it.
//
// Threading: every member may be called from any thread except the main
// loop's own thread; calls are serialised by the main loop's lock. I/O
// procedures are called on the main loop's thread, one at a time. Once
// device_stop or destroy_io_proc_id has returned, the stream is disconnected
// and its procedure is not running and is never called again.

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_hal.h"
#include "util/result.h"

namespace velquin::platform {

constexpr AudioObjectID kPulseDeviceIdBase = 0x100;
constexpr AudioObjectID kPulseStreamIdBase = 0x10000000;

class PulseAudioHal final : public AudioHal {
 public:
  // Connects to the server libpulse finds (PULSE_SERVER, else the user's
  // own), never starting one, and waits at most `wait` for it to answer. The
  // error is the server's or libpulse's text. Every later answer is waited
  // for at most as long: a call the server does not answer in time (it hangs
  // with its socket open) fails with PA_ERR_TIMEOUT, and the connection stays
  // for the server's next answers.
  static Result<std::shared_ptr<PulseAudioHal>> connect(std::chrono::milliseconds wait);

  struct Started {
    std::shared_ptr<PulseAudioHal> hal;
    // Why no server answered; empty when one did.
    std::string failure;
  };
  // Connects as `connect` does, but keeps the layer when no server answers:
  // it has no devices until reconnect_if_lost finds one. Fails only when
  // libpulse's main loop cannot run.
  static Result<Started> start(std::chrono::milliseconds wait);

  ~PulseAudioHal() override;
  PulseAudioHal(const PulseAudioHal&) = delete;
  PulseAudioHal& operator=(const PulseAudioHal&) = delete;

  // "<server name> <version> em <server address>", for the log.
  const std::string& description() const;

  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t* size) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t* size, void* data) override;
  // The buffer frame size asks the server for fragments of that many frames
  // on the device's running streams; a stream started later begins with
  // fragments of 10 ms again. Read, it is the fragment the server granted the
  // running stream.
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                             const void* data) override;
  bool string_get_c_string(AudioStringRef string, char* buffer, std::size_t capacity) override;
  void string_release(AudioStringRef string) override;
  OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                             AudioDeviceIOProcID* proc_id) override;
  OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus device_get_current_time(AudioObjectID device, AudioTimeStamp* time) override;
  // Connects again, waiting as `connect` does, when no server answered or
  // the one that did has ended or restarted; a server that hangs with its
  // socket open keeps its connection.
  void reconnect_if_lost() override;

 private:
  struct Impl;
  explicit PulseAudioHal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquin::platform
