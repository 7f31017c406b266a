#pragma once
// The audio hardware layer: the property reads and I/O-procedure calls the
// capture code makes, with the hardware layer's own record shapes (object ids,
// property addresses, the stream format record, buffer lists, status codes),
// so the code above reads like the Core Audio HAL it was designed against.
//
// Threading: property reads and the I/O-procedure calls may come from any
// thread. A started I/O procedure is called on the implementation's own I/O
// thread (or the thread that pumps a simulated device), one call at a time per
// procedure. Once `device_stop` or `destroy_io_proc_id` has returned, that
// procedure is never called again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.h"

namespace velquin::platform {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

constexpr OSStatus kAudioNoError = 0;
// Status codes the layer itself returns ('who?', 'sze?', '!obj', 'nope',
// 'stop', 'unop').
constexpr OSStatus kAudioHardwareUnknownPropertyError = 0x77686F3F;
constexpr OSStatus kAudioHardwareBadPropertySizeError = 0x2173697A;
constexpr OSStatus kAudioHardwareBadObjectError = 0x216F626A;
constexpr OSStatus kAudioHardwareIllegalOperationError = 0x6E6F7065;
constexpr OSStatus kAudioHardwareNotRunningError = 0x73746F70;
constexpr OSStatus kAudioHardwareUnsupportedOperationError = 0x756E6F70;

constexpr std::uint32_t four_char_code(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = four_char_code("dIn ");
constexpr std::uint32_t kAudioHardwarePropertyDevices = four_char_code("dev#");
constexpr std::uint32_t kAudioDevicePropertyStreams = four_char_code("stm#");
constexpr std::uint32_t kAudioDevicePropertyTransportType = four_char_code("tran");
constexpr std::uint32_t kAudioStreamPropertyVirtualFormat = four_char_code("sfmt");
constexpr std::uint32_t kAudioObjectPropertyName = four_char_code("lnam");
// A device's UInt32: non-zero while the device is there; 0 once it has gone
// (unplugged, or its sound server lost).
constexpr std::uint32_t kAudioDevicePropertyDeviceIsAlive = four_char_code("livn");
constexpr std::uint32_t kAudioDevicePropertyBufferFrameSize = four_char_code("fsiz");

constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = four_char_code("glob");
constexpr std::uint32_t kAudioObjectPropertyScopeInput = four_char_code("inpt");
constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = four_char_code("bltn");
constexpr std::uint32_t kAudioDeviceTransportTypeUSB = four_char_code("usb ");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = four_char_code("blue");
constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = four_char_code("virt");
constexpr std::uint32_t kAudioFormatLinearPCM = four_char_code("lpcm");

constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioObjectPropertyAddress {
  std::uint32_t mSelector;
  std::uint32_t mScope;
  std::uint32_t mElement;
};

// The stream format record, 40 bytes as the hardware layer lays it out.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  const void* mData = nullptr;
};

// One buffer for interleaved data, one per channel for non-interleaved data.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  const AudioBuffer* mBuffers = nullptr;
};

struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;
};

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* input_data,
                                       const AudioTimeStamp* input_time,
                                       AudioBufferList* output_data,
                                       const AudioTimeStamp* output_time, void* client_data);

// Handle of a registered I/O procedure; 0 is never a valid one.
using AudioDeviceIOProcID = std::uint64_t;

// The name property yields a string object the caller converts and releases,
// the way the hardware layer hands out CFStrings.
struct AudioString;
using AudioStringRef = const AudioString*;

class AudioHal {
 public:
  virtual ~AudioHal() = default;

  virtual OSStatus get_property_data_size(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          std::uint32_t* size) = 0;
  // `size` holds the room in `data` on entry and the bytes written on return.
  // Reading kAudioObjectPropertyName writes an AudioStringRef (may be null).
  virtual OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     std::uint32_t* size, void* data) = 0;
  // The one property written: a device's kAudioDevicePropertyBufferFrameSize,
  // a std::uint32_t, the frames its I/O procedures are to be handed at a time.
  // A layer that cannot change them answers
  // kAudioHardwareUnknownPropertyError.
  virtual OSStatus set_property_data(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t,
                                     const void*) {
    return kAudioHardwareUnknownPropertyError;
  }

  // Writes the string as UTF-8 with a terminating zero; false when it does not
  // fit in `capacity` bytes.
  virtual bool string_get_c_string(AudioStringRef string, char* buffer, std::size_t capacity) = 0;
  virtual void string_release(AudioStringRef string) = 0;

  virtual OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                     AudioDeviceIOProcID* proc_id) = 0;
  virtual OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
  virtual OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
  virtual OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;

  // The device's position now, in the sample time its I/O procedures are
  // given: the sample being captured at this moment, which a procedure is
  // handed only once the layer's buffers have carried it through.
  // kAudioHardwareNotRunningError while the device has no started procedure;
  // a layer that cannot tell answers kAudioHardwareUnsupportedOperationError.
  virtual OSStatus device_get_current_time(AudioObjectID, AudioTimeStamp*) {
    return kAudioHardwareUnsupportedOperationError;
  }

  // Called before each search for a device: a layer that reaches its devices
  // through a server it has lost (or never reached) tries it again, bounded
  // as its first connection was. The others have nothing to do.
  virtual void reconnect_if_lost() {}
};

// The frames a set_property_data call of kAudioDevicePropertyBufferFrameSize
// asks for, read from its `size` and `data`: kAudioHardwareBadPropertySizeError
// for a value that is no std::uint32_t, kAudioHardwareIllegalOperationError
// for none at all or for zero frames.
OSStatus read_buffer_frame_size(std::uint32_t size, const void* data, std::uint32_t& frames);

// The layer the application uses, chosen once and logged: with
// VELQUIN_SIM_AUDIO set it is the simulated device table that file names (a
// table that cannot be read is an error naming the file and the reason);
// otherwise the sound server through PulseAudio. While no server answers it
// has no input device at all, so capture reports that no microphone was
// found, and each device search looks for the server again.
Result<std::shared_ptr<AudioHal>> default_audio_hal();

}  // namespace velquin::platform
