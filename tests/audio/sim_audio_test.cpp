/*
 * Exercises the simulated audio hardware from its JSON description up to running callbacks. The
 * first tests parse tables, one with a WAV file from a temporary directory, and look at the
 * resulting devices, stream formats and error texts. The environment test reaches such a table
 * through default_audio_hal(), with VELQUIN_SIM_AUDIO naming the file. The last two build
 * SimDevice and SimAudioTable values directly and take a SimAudioHal through create, start, stop
 * and destroy in that order, first with forced failures, then with an I/O thread that shares a
 * Counter with the test thread.
 */
#include "platform/audio_hal_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "isolated_dirs.h"

namespace velquin::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velquin::testing::ScopedEnv;
using velquin::testing::TempDir;

// A 16-bit PCM WAV file.
void write_wav(const std::filesystem::path& path, std::uint16_t channels, const std::vector<std::int16_t>& samples) {
  // WAV fields are little-endian, so the low byte goes first whatever the host's byte order.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36, plus the
  // data. The rate is fixed at 16000, and a frame takes 2 * channels bytes.
  std::string bytes = "RIFF" + u32(36 + data_size) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(channels) +
                      u32(16000) + u32(16000 * 2 * channels) + u16(2 * channels) + u16(16) + "data" + u32(data_size);
  for (std::int16_t s : samples) bytes += u16(static_cast<std::uint16_t>(s));
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // caller parses a table that names it.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SimAudioTable, ReadsTheDocumentedFormat) {
  TempDir dir;
  // Samples are interleaved, so this is two stereo frames: (16384, -16384) and (8192, 0). Divided
  // by 32768 they read as 0.5, -0.5, 0.25 and 0.
  write_wav(dir.path() / "speech.wav", 2, {16384, -16384, 8192, 0});
  const auto table = parse_sim_audio_table(R"({
    "default": 41,
    "fail": {"devices": 5},
    "devices": [
      {"id": 41, "name": "Built-in Microphone", "transport": "bltn", "rate": 48000,
       "channels": 2, "format": "f32", "interleaved": true,
       "source": {"wav": "speech.wav", "loop": true}},
      {"id": 42, "name": null, "transport": "usb ", "rate": 44100, "channels": 1, "format": "s24",
       "interleaved": false, "streams": 2, "buffer_frames": 256, "never_calls_back": true,
       "source": {"tone": 440, "amplitude": 0.25}, "fail": {"start": -50, "create_io_proc": 0},
       "virtual_format": {"bytes_per_frame": 4, "flags": 12}},
      {"id": 43, "rate": 16000, "channels": 8, "format": "s16", "source": {"silence": true}}
    ]})",
                                           dir.path());
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table->default_device, 41u);
  EXPECT_EQ(table->failures.at("devices"), 5);
  ASSERT_EQ(table->devices.size(), 3u);

  const SimDevice& mic = table->devices[0];
  EXPECT_EQ(mic.name, "Built-in Microphone");
  EXPECT_EQ(mic.transport, kAudioDeviceTransportTypeBuiltIn);
  EXPECT_EQ(mic.source.kind, SimSource::Kind::wav);
  EXPECT_EQ(mic.source.sample(0, 0, 48000), 0.5f);
  EXPECT_EQ(mic.source.sample(0, 1, 48000), -0.5f);
  EXPECT_EQ(mic.source.sample(3, 0, 48000), 0.25f);  // looped
  const AudioStreamBasicDescription mic_format = sim_stream_format(mic);
  // Two interleaved channels of 4-byte floats make 8 bytes per frame.
  EXPECT_EQ(mic_format.mBytesPerFrame, 8u);
  EXPECT_EQ(mic_format.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);

  const SimDevice& usb = table->devices[1];
  // An explicit null leaves the device without a name, whereas leaving the field out, as device 43
  // does, gives a generated one.
  EXPECT_FALSE(usb.name.has_value());
  EXPECT_EQ(usb.transport, four_char_code("usb "));
  EXPECT_EQ(usb.format, SimSampleFormat::s24);
  EXPECT_EQ(usb.input_streams, 2u);
  EXPECT_TRUE(usb.never_calls_back);
  EXPECT_EQ(usb.failures.at("start"), -50);
  // A status of 0 is kept as an entry of its own, not dropped as if no failure had been given.
  EXPECT_EQ(usb.failures.at("create_io_proc"), 0);
  const AudioStreamBasicDescription usb_format = sim_stream_format(usb);
  // The virtual_format fields replace the frame size and flags derived from the device; the bit
  // depth and rate still come from format and rate.
  EXPECT_EQ(usb_format.mBytesPerFrame, 4u);
  EXPECT_EQ(usb_format.mBitsPerChannel, 24u);
  EXPECT_EQ(usb_format.mFormatFlags, 12u);
  EXPECT_EQ(usb_format.mSampleRate, 44100.0);

  const SimDevice& plain = table->devices[2];
  EXPECT_EQ(plain.name, "Simulated device 43");
  // Device 43 does not say whether it is interleaved; 8 channels of 2 bytes in one 16-byte frame
  // show that interleaved is the default.
  EXPECT_EQ(sim_stream_format(plain).mBytesPerFrame, 16u);
}

TEST(SimAudioTable, RefusesMistakesWithTheirPlace) {
  TempDir dir;
  // Each message must hold the place or field at fault, so whoever edits a table can find it. Nine
  // channels are one over the eight accepted above, id 1 belongs to kAudioObjectSystemObject, and
  // a transport needs four characters, so "usb" fails where "usb " passes.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"devices": [{"id": 5, "rate": 48000, "channels": 9, "format": "f32"}]})", "devices[0].channels"},
      {R"({"devices": [{"id": 5, "rate": 48000, "channels": 1, "format": "u8"}]})", "devices[0].format"},
      {R"({"devices": [{"id": 1, "rate": 48000, "channels": 1, "format": "f32"}]})", "devices[0].id"},
      {R"({"devices": [{"rate": 48000, "channels": 1, "format": "f32"}]})", "missing field `id`"},
      {R"({"devices": [{"id": 5, "rate": 48000, "channels": 1, "format": "f32", "colour": 1}]})", "colour"},
      {R"({"devices": [{"id": 5, "rate": 48000, "channels": 1, "format": "f32", "fail": {"open": 1}}]})", "open"},
      {R"({"devices": [{"id": 5, "rate": 48000, "channels": 1, "format": "f32", "source": {"wav": "none.wav"}}]})",
       "none.wav: cannot be opened"},
      {R"({"devices": [{"id": 5, "rate": 48000, "channels": 1, "format": "f32", "transport": "usb"}]})",
       "devices[0].transport"},
      {R"({"devices": [{"id": 5, "rate": 48000, "channels": 1, "format": "f32"},
                       {"id": 5, "rate": 48000, "channels": 1, "format": "f32"}]})", "used twice"},
      {R"({"devices": [], "devices": []})", "duplicate"},
      {R"({"default": 4})", "missing field `devices`"},
  };
  for (const auto& c : cases) {
    const auto table = parse_sim_audio_table(c.json, dir.path());
    // This has to be an ASSERT: error() is read next and only has meaning when parsing failed.
    ASSERT_FALSE(table.ok()) << c.json;
    EXPECT_THAT(table.error(), HasSubstr(c.message)) << c.json;
  }
}

TEST(SimAudioTable, TheDefaultLayerFollowsTheEnvironment) {
  TempDir dir;
  ScopedEnv env;
  env.unset("VELQUIN_SIM_AUDIO");
  // Unset, with no sound server to answer: no microphone, not a stand-in.
  env.set("PULSE_SERVER", "unix:" + (dir.path() / "no-server").string());
  // The layer is asked for again after each change to the environment, since a layer already
  // created is not expected to follow it.
  auto hal = default_audio_hal();
  ASSERT_TRUE(hal.ok());
  AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  const AudioObjectPropertyAddress default_input{kAudioHardwarePropertyDefaultInputDevice,
                                                 kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ((*hal)->get_property_data(kAudioObjectSystemObject, default_input, &size, &id), 0);
  // Having no microphone is not an error: the call returns 0 and the id 0, which names no object,
  // tells the caller.
  EXPECT_EQ(id, 0u);
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ((*hal)->get_property_data_size(kAudioObjectSystemObject, devices, &size), 0);
  EXPECT_EQ(size, 0u);
  // size is both input and output: the query above left it at 0, and the next get_property_data
  // must be told the room in id again.
  size = sizeof id;

  std::ofstream(dir.path() / "audio.json") << R"({"default": 7, "devices": [
      {"id": 7, "rate": 16000, "channels": 1, "format": "s16"}]})";
  env.set("VELQUIN_SIM_AUDIO", (dir.path() / "audio.json").string());
  hal = default_audio_hal();
  ASSERT_TRUE(hal.ok()) << hal.error();
  ASSERT_EQ((*hal)->get_property_data(kAudioObjectSystemObject, default_input, &size, &id), 0);
  EXPECT_EQ(id, 7u);

  env.set("VELQUIN_SIM_AUDIO", (dir.path() / "missing.json").string());
  hal = default_audio_hal();
  ASSERT_FALSE(hal.ok());
  EXPECT_THAT(hal.error(), HasSubstr("missing.json: cannot be opened"));
}

TEST(SimAudioHal, FailsTheNamedCallsWithTheirStatus) {
  SimDevice device;
  device.id = 9;
  // Keys name calls and values are the statuses they return. Failures of one device sit here;
  // those of the system object, such as default_input, sit in the table.
  device.failures = {{"streams", -1}, {"transport", -2}, {"stop", -3}, {"destroy_io_proc", -4}};
  SimAudioTable table;
  table.devices = {device};
  table.failures = {{"default_input", -5}};
  SimAudioHal hal(table, SimAudioHal::Delivery::manual);
  std::uint32_t value = 0, size = 4;
  EXPECT_EQ(hal.get_property_data(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0}, &size, &value), -5);
  EXPECT_EQ(hal.get_property_data_size(9, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, 0}, &size), -1);
  EXPECT_EQ(hal.get_property_data(9, {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0}, &size, &value), -2);
  // An id that is not in the table gets the bad-object status, not the transport failure set for
  // device 9.
  EXPECT_EQ(hal.get_property_data(77, {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, 0}, &size, &value),
            kAudioHardwareBadObjectError);
  AudioDeviceIOProcID proc = 0;
  // With no captures, the lambda converts to the plain function pointer that create_io_proc_id
  // takes.
  auto noop = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                 AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; };
  ASSERT_EQ(hal.create_io_proc_id(9, noop, nullptr, &proc), 0);
  EXPECT_NE(proc, 0u);
  EXPECT_EQ(hal.device_start(9, proc), 0);
  EXPECT_EQ(hal.device_stop(9, proc), -3);
  EXPECT_EQ(hal.destroy_io_proc_id(9, proc), -4);
  // A call that was made to fail is still counted.
  EXPECT_EQ(hal.calls("stop"), 1u);
}

// Real-time delivery on the device's own I/O thread, and nothing after stop.
struct Counter {
  // The I/O thread writes and the test thread reads. The mutex guards calls and buffer_channels;
  // the two flags are atomic because they are used without it.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::atomic<bool> stopped{false};
  std::atomic<bool> called_after_stop{false};
  std::vector<std::uint32_t> buffer_channels;
};

OSStatus count_call(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto* counter = static_cast<Counter*>(client);
  // Checked before taking the lock, so a late callback is noted as soon as it enters.
  if (counter->stopped) counter->called_after_stop = true;
  std::lock_guard<std::mutex> guard(counter->mutex);
  // The buffer layout is recorded on the first callback only, which keeps the list at one entry
  // per buffer however many callbacks follow.
  if (counter->calls == 0) {
    for (std::uint32_t i = 0; i < input->mNumberBuffers; ++i) {
      counter->buffer_channels.push_back(input->mBuffers[i].mNumberChannels);
    }
  }
  ++counter->calls;
  counter->changed.notify_all();
  return 0;
}

TEST(SimAudioHal, RealTimeDeliveryEndsWithStop) {
  SimDevice device;
  device.id = 9;
  device.rate = 48000;
  device.channels = 3;
  device.interleaved = false;
  device.buffer_frames = 48;  // one buffer per millisecond
  SimAudioTable table;
  table.devices = {device};
  SimAudioHal hal(table, SimAudioHal::Delivery::realtime);
  Counter counter;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(hal.create_io_proc_id(9, count_call, &counter, &proc), 0);
  ASSERT_EQ(hal.device_start(9, proc), 0);
  {
    // The inner scope gives the mutex up before device_stop. count_call needs it, so a stop that
    // waits for a running callback would otherwise hang. The predicate covers spurious wake-ups
    // and callbacks that came before the wait.
    std::unique_lock<std::mutex> lock(counter.mutex);
    counter.changed.wait(lock, [&] { return counter.calls >= 5; });
  }
  ASSERT_EQ(hal.device_stop(9, proc), 0);
  // Set only once device_stop has returned, so callbacks during the stop are allowed and any that
  // enters later is caught.
  counter.stopped = true;
  ASSERT_EQ(hal.destroy_io_proc_id(9, proc), 0);
  EXPECT_FALSE(counter.called_after_stop);
  // Without interleaving, each of the three channels arrives in its own one-channel buffer.
  EXPECT_THAT(counter.buffer_channels, ElementsAre(1u, 1u, 1u));
  EXPECT_EQ(hal.started_procs(), 0u);
  EXPECT_EQ(hal.pump(9), 0u);
}

}  // namespace
}  // namespace velquin::platform
