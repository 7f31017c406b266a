// The simulated-device table (the file VELQUIN_SIM_AUDIO names): any text
// gives a table or a reason; a table it gives keeps the documented limits,
// and every device in it delivers a buffer of the size its settings imply,
// read to the last byte. Relative WAV paths resolve in a folder holding one
// small WAV file, "tone.wav".
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "platform/audio_hal_sim.h"

namespace {

using namespace velquin::platform;
using velquin::fuzz::expect;

// Made once per process, inside the scratch folder, and so removed along with it.
const std::filesystem::path& table_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path folder = velquin::fuzz::scratch_dir() / "table";
    // Has to come before the write below, since opening a file for writing does not create its
    // parent folder.
    std::filesystem::create_directories(folder);
    // 16-bit mono at 8 kHz, four frames.
    static const unsigned char wav[] = {
        'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
        1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0,
        0, 0, 0xFF, 0x7F, 0, 0x80, 0x34, 0x12};
    // The file is 52 bytes: a 44-byte header and 8 bytes of samples. Its RIFF size is therefore 52
    // - 8 = 44, and its byte rate 8000 * 2 = 16000 (0x3E80). The samples are 0, 32767, -32768 and
    // 4660, which covers both ends of the 16-bit range.
    velquin::fuzz::write_scratch("table/tone.wav", {reinterpret_cast<const char*>(wav), sizeof wav});
    return folder;
  }();
  return dir;
}

// Bytes one sample takes in a delivered buffer; 24-bit samples are packed into three, and any
// format other than s16 and s24 takes four.
std::uint32_t sample_width(SimSampleFormat format) {
  return format == SimSampleFormat::s16 ? 2 : format == SimSampleFormat::s24 ? 3 : 4;
}

// Handed to the callback as its client data. It only points at the device, so the table has to
// outlive it.
struct Delivery {
  const SimDevice* device = nullptr;
  int calls = 0;
  unsigned byte_sum = 0;  // keeps the reads of every byte
};

// Checks the buffer list's shape against the device's settings before reading it. With 512 frames
// of two s16 channels, an interleaved device gives one buffer of 512 * 2 * 2 = 2048 bytes, any
// other device two buffers of 1024.
OSStatus read_every_byte(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* client_data) {
  auto& delivery = *static_cast<Delivery*>(client_data);
  const SimDevice& device = *delivery.device;
  ++delivery.calls;
  const std::uint32_t width = sample_width(device.format);
  const std::uint32_t per_buffer = device.interleaved ? device.channels : 1;
  expect(input->mNumberBuffers == (device.interleaved ? 1 : device.channels),
         "one buffer interleaved, one per channel otherwise");
  for (std::uint32_t b = 0; b < input->mNumberBuffers; ++b) {
    const AudioBuffer& buffer = input->mBuffers[b];
    expect(buffer.mNumberChannels == per_buffer, "a buffer holds the channels it says");
    // The product fits 32 bits because check_limits has already run: at most 65536 * 8 * 4 =
    // 2097152.
    expect(buffer.mDataByteSize == device.buffer_frames * per_buffer * width,
           "a buffer holds buffer_frames frames");
    const auto* bytes = static_cast<const unsigned char*>(buffer.mData);
    // Goes by the size the buffer states, so a sanitizer build reports a buffer whose memory is
    // shorter than that.
    for (std::uint32_t i = 0; i < buffer.mDataByteSize; ++i) delivery.byte_sum += bytes[i];
  }
  return kAudioNoError;
}

void check_limits(const SimAudioTable& table) {
  std::set<AudioObjectID> ids;
  for (const SimDevice& device : table.devices) {
    expect(device.id >= 2, "device ids are at least 2");
    // insert reports false in second when the id is already in the set.
    expect(ids.insert(device.id).second, "device ids are unique");
    expect(device.rate > 0, "rates are above 0");
    expect(device.channels >= 1 && device.channels <= 8, "1 to 8 channels");
    expect(device.input_streams <= 8, "at most 8 streams");
    expect(device.buffer_frames >= 1 && device.buffer_frames <= 65536, "1 to 65536 frames a buffer");
  }
}

void deliver_once_each(const SimAudioTable& table) {
  // Under manual delivery the test decides when a buffer comes, so the call count below can be
  // exact.
  SimAudioHal hal(table, SimAudioHal::Delivery::manual);
  for (const SimDevice& device : table.devices) {
    // These two failures would break the expectations below, so such devices are passed over.
    if (device.failures.count("create_io_proc") || device.failures.count("start")) continue;
    Delivery delivery{&device};
    AudioDeviceIOProcID proc = 0;
    expect(hal.create_io_proc_id(device.id, read_every_byte, &delivery, &proc) == kAudioNoError,
           "a device without failures hands out a procedure");
    expect(hal.device_start(device.id, proc) == kAudioNoError, "a device without failures starts");
    hal.pump(device.id);
    expect(delivery.calls == (device.never_calls_back ? 0 : 1), "one pump, one buffer");
    // The result is dropped: this call is cleanup, made before delivery goes out of scope.
    if (!device.failures.count("destroy_io_proc")) (void)hal.destroy_io_proc_id(device.id, proc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto table = parse_sim_audio_table(velquin::fuzz::text_of(data, size), table_dir());
  if (!table) {
    expect(!table.error().empty(), "a refused table has a reason");
    return 0;
  }
  // Limits come first, as the size arithmetic in the callback relies on them.
  check_limits(*table);
  deliver_once_each(*table);
  return 0;
}
