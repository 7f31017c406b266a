#pragma once
// Simulated audio hardware: input devices described by a table (in code or in
// the JSON file VELQUIN_SIM_AUDIO names; the README documents the format),
// each with its own stream format, sound source and chosen failures.
//
// Delivery is either real time (every started I/O procedure is called on its
// own I/O thread, one buffer per buffer period) or manual (nothing is called
// until a test pumps buffers, on the pumping thread), for deterministic tests.
//
// Threading: every member may be called from any thread. `pump` calls I/O
// procedures on the calling thread; it must not be called from inside one.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_hal.h"
#include "util/result.h"

namespace velquin::platform {

enum class SimSampleFormat { f32, s16, s24, s32 };

struct SimSource {
  enum class Kind { silence, tone, wav };
  Kind kind = Kind::silence;
  double tone_hz = 0;
  double amplitude = 0;
  // Decoded WAV frames, interleaved, in [-1, 1]; played at the device rate.
  std::vector<float> wav_samples;
  std::uint32_t wav_channels = 0;
  bool loop = false;

  static SimSource silence() { return {}; }
  static SimSource tone(double hz, double amplitude);
  // The value of channel `channel` at frame `frame` (device channels beyond
  // the WAV's own repeat its channels in turn).
  float sample(std::uint64_t frame, std::uint32_t channel, double rate) const;
};

// Reads a PCM (8/16/24/32-bit integer) or 32-bit float WAV file.
Result<SimSource> load_wav_source(const std::filesystem::path& path, bool loop);

struct SimDevice {
  AudioObjectID id = 0;
  // Empty: the name property reads as a null string.
  std::optional<std::string> name;
  std::uint32_t transport = kAudioDeviceTransportTypeBuiltIn;
  double rate = 48000;
  std::uint32_t channels = 1;
  SimSampleFormat format = SimSampleFormat::f32;
  bool interleaved = true;
  std::uint32_t input_streams = 1;
  std::uint32_t buffer_frames = 512;
  SimSource source;
  // Starts, but its I/O procedures are never called.
  bool never_calls_back = false;
  // How far its current time runs ahead of what its procedures were given:
  // the frames a sound server still holds in its buffers.
  std::uint32_t latency_frames = 0;
  // Call name -> status it returns: "streams", "transport", "format", "name",
  // "create_io_proc", "start", "stop", "destroy_io_proc", "current_time". A status of 0 for
  // "create_io_proc" succeeds without handing out a procedure.
  std::map<std::string, OSStatus> failures;
  // The format record its stream reports, when it should differ from the one
  // `format`, `channels` and `interleaved` imply; the data delivered is still
  // encoded by `format`.
  std::optional<AudioStreamBasicDescription> reported_format;
};

// The format record a device's settings imply.
AudioStreamBasicDescription sim_stream_format(const SimDevice& device);

struct SimAudioTable {
  // 0: there is no default input device.
  AudioObjectID default_device = 0;
  std::vector<SimDevice> devices;
  // System-wide calls that fail: "default_input", "devices".
  std::map<std::string, OSStatus> failures;
};

// `base_dir` resolves relative WAV paths.
Result<SimAudioTable> parse_sim_audio_table(std::string_view json_text,
                                            const std::filesystem::path& base_dir);
Result<SimAudioTable> load_sim_audio_table(const std::filesystem::path& file);

// One built-in 48 kHz mono microphone (id 41) that records silence.
SimAudioTable silent_builtin_table();

class SimAudioHal final : public AudioHal {
 public:
  enum class Delivery { realtime, manual };

  SimAudioHal(SimAudioTable table, Delivery delivery);
  ~SimAudioHal() override;
  SimAudioHal(const SimAudioHal&) = delete;
  SimAudioHal& operator=(const SimAudioHal&) = delete;

  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t* size) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t* size, void* data) override;
  // Takes a device's buffer frame size and keeps it for
  // `asked_buffer_frames`; its buffers keep the table's size, by which tests
  // count what they pump.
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

  // --- controls for tests ---
  void set_default_input(AudioObjectID device);
  // Replaces a device's sound source; streams already running pick it up
  // from their next buffer.
  void set_source(AudioObjectID device, SimSource source);
  // Manual delivery: calls every started procedure of `device` with `buffers`
  // buffers of its source. Returns the number of calls made.
  std::size_t pump(AudioObjectID device, std::size_t buffers = 1);
  // How often a call was made (the names of SimDevice::failures, plus
  // "default_input", "devices", "alive" and "current_time", the last counted
  // once it has read the time), counting failed calls too.
  std::uint64_t calls(std::string_view name) const;
  // Blocks until `calls(name)` reaches `count`.
  void await_calls(std::string_view name, std::uint64_t count);
  // The same, giving up after `real_bound`, which only bounds a wait gone
  // wrong (a call that will never come); false then.
  bool await_calls(std::string_view name, std::uint64_t count, std::chrono::steady_clock::duration real_bound);
  // The buffer frame size last asked of `device`, if any was.
  std::optional<std::uint32_t> asked_buffer_frames(AudioObjectID device) const;
  std::size_t started_procs() const;
  std::size_t registered_procs() const;
  // Name strings handed out and not yet released.
  std::size_t live_strings() const;

 private:
  struct Proc;
  const SimDevice* find_device(AudioObjectID id) const;
  std::optional<OSStatus> failure(const std::map<std::string, OSStatus>& failures,
                                  const std::string& name) const;
  void count(const std::string& name);
  void run_io_thread(std::shared_ptr<Proc> proc);
  void stop_proc(const std::shared_ptr<Proc>& proc);
  // With mutex_ held: the procs registered on `device`, shared so they can be
  // worked on once it is let go.
  std::vector<std::shared_ptr<Proc>> procs_of(AudioObjectID device) const;
  static void deliver(Proc& proc);

  const Delivery delivery_;
  mutable std::mutex mutex_;
  std::condition_variable calls_changed_;
  SimAudioTable table_;
  std::map<AudioObjectID, std::pair<AudioObjectID, std::uint32_t>> streams_;  // stream -> device, index
  std::map<AudioDeviceIOProcID, std::shared_ptr<Proc>> procs_;
  AudioDeviceIOProcID next_proc_id_ = 1;
  std::map<std::string, std::uint64_t, std::less<>> calls_;
  std::map<AudioObjectID, std::uint32_t> asked_buffer_frames_;
  std::size_t live_strings_ = 0;
};

}  // namespace velquin::platform
