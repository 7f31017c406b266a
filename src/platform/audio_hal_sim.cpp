/*
 * Simulates audio input hardware in memory, from a table of devices read from JSON or built in
 * code. Parsing turns the JSON into SimDevice entries whose sources are a tone, a WAV file or
 * silence, and the layer then answers property reads from that table and counts the calls it gets.
 * A client creates an I/O procedure for a device, starts it, and receives buffers either from a
 * thread paced by the steady clock or from pump on the caller's thread; both go through deliver.
 * Two kinds of lock are in play: mutex_ guards the table, the registrations and the counters,
 * while each procedure's callback_mutex guards its running state. They are never taken together
 * here, so a running procedure can call members that need mutex_.
 */
#include "platform/audio_hal_sim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <set>
#include <thread>

#include "platform/audio_string.h"
#include "util/json_strict.h"

namespace velquin::platform {

namespace {

using Json = json::Json;

// Bytes one sample takes in a delivered buffer. s24 is packed into 3 bytes, not padded to 4, and
// sim_stream_format reports the same width, so the two stay in step.
std::uint32_t bytes_per_sample(SimSampleFormat format) {
  switch (format) {
    case SimSampleFormat::f32: return 4;
    case SimSampleFormat::s16: return 2;
    case SimSampleFormat::s24: return 3;
    case SimSampleFormat::s32: return 4;
  }
  return 4;
}

// Writes the low `bytes` bytes of value, lowest first, whatever the byte order of the machine. T
// must be unsigned, so that a negative sample arrives in two's complement: -32768 comes in as
// 0xFFFF8000 and its two low bytes go out as 00 80.
template <class T>
void put_le(std::uint8_t* out, T value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Clamps before rounding, since full scale does not fit the positive side of an integer format:
// for s16, 1.0 gives 32768 and is cut to 32767, while -1.0 gives exactly -32768. Halves round away
// from zero.
std::int64_t scaled(float value, double scale, double low, double high) {
  const double v = std::clamp(static_cast<double>(value) * scale, low, high);
  return static_cast<std::int64_t>(std::lround(v));
}

// Writes one sample at out, which needs bytes_per_sample(format) bytes of room. Floats are copied
// as they are, with no clamping, so a source louder than 1.0 stays so in f32 but is cut in the
// integer formats.
void encode(float value, SimSampleFormat format, std::uint8_t* out) {
  switch (format) {
    case SimSampleFormat::f32:
      std::memcpy(out, &value, 4);
      return;
    case SimSampleFormat::s16:
      put_le(out, static_cast<std::uint32_t>(scaled(value, 32768.0, -32768.0, 32767.0)), 2);
      return;
    case SimSampleFormat::s24:
      put_le(out, static_cast<std::uint32_t>(scaled(value, 8388608.0, -8388608.0, 8388607.0)), 3);
      return;
    case SimSampleFormat::s32:
      put_le(out, static_cast<std::uint64_t>(scaled(value, 2147483648.0, -2147483648.0, 2147483647.0)),
             4);
      return;
  }
}

// --- WAV ---

std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned before its shift: as an int, a byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// --- table parsing ---

Error table_error(const std::string& where, const std::string& what) {
  return make_error(where + ": " + what);
}

}  // namespace

SimSource SimSource::tone(double hz, double amplitude) {
  SimSource source;
  source.kind = Kind::tone;
  source.tone_hz = hz;
  source.amplitude = amplitude;
  return source;
}

// Computes a sample from the frame number alone and keeps no playback state, so procedures reading
// the same source at different positions do not disturb each other. `frame` counts from the
// procedure's first delivered frame.
float SimSource::sample(std::uint64_t frame, std::uint32_t channel, double rate) const {
  switch (kind) {
    case Kind::silence:
      return 0.0f;
    case Kind::tone: {
      // The phase is reduced before the sine so a long run stays exact.
      const double period = rate / tone_hz;
      // At 48000 Hz a 1000 Hz tone has a period of 48 frames; frame 60 reduces to position 12, a
      // quarter period, where the sine is 1 and the sample equals the amplitude.
      const double position = std::fmod(static_cast<double>(frame), period);
      return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * position / period));
    }
    case Kind::wav: {
      // A source with no channels or no whole frame reads as silence; without these two checks the
      // divisions and remainders below would divide by zero.
      if (wav_channels == 0) return 0.0f;
      std::uint64_t frames = wav_samples.size() / wav_channels;
      if (frames == 0) return 0.0f;
      // Past its end a WAV source goes silent unless it loops. With 4 frames and loop set, frame
      // 10 reads frame 2.
      if (frame >= frames) {
        if (!loop) return 0.0f;
        frame %= frames;
      }
      // Device channels beyond those of the file wrap around: a mono file feeds each device
      // channel, and a stereo file on four channels gives 0, 1, 0, 1. One file frame is used per
      // device frame, with no rate conversion.
      return wav_samples[frame * wav_channels + channel % wav_channels];
    }
  }
  return 0.0f;
}

// Reads the whole file into memory, walks its chunks to find the format and the samples, then
// converts the samples to float. The format is checked after the walk, so the two chunks may come
// in either order; if one is repeated, the last wins.
Result<SimSource> load_wav_source(const std::filesystem::path& path, bool loop) {
  const std::string where = "WAV " + path.string();
  std::ifstream file(path, std::ios::binary);
  if (!file) return make_error(where + ": cannot be opened");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The first chunk starts at byte 12, after "RIFF", a size that is ignored, and "WAVE".
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return make_error(where + ": not a RIFF/WAVE file");
  }
  std::uint16_t tag = 0, channels = 0, bits = 0, block_align = 0;
  bool have_format = false;
  const std::uint8_t* data = nullptr;
  std::size_t data_size = 0;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t chunk = le32(bytes.data() + at + 4);
    const std::uint8_t* body = bytes.data() + at + 8;
    const std::size_t room = bytes.size() - at - 8;
    // A chunk that claims more bytes than the file holds is cut to what is there. A recording
    // whose data size was never filled in correctly, or a truncated file, thus still loads, and no
    // read goes past the end.
    const std::size_t size = std::min<std::size_t>(chunk, room);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 16 of the chunk, so a shorter one is refused before
      // they are touched.
      if (size < 16) return make_error(where + ": format chunk too short");
      tag = le16(body);
      channels = le16(body + 2);
      block_align = le16(body + 12);
      bits = le16(body + 14);
      // WAVE_FORMAT_EXTENSIBLE keeps the real tag at the start of its sub-format.
      if (tag == 0xFFFE && size >= 26) tag = le16(body + 24);
      have_format = true;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      data = body;
      data_size = size;
    }
    // RIFF chunks are padded to an even length, and the padding is not part of the stated size: a
    // chunk of 5 bytes moves on by 8 + 5 + 1 = 14. Since size was cut to the room left, this
    // cannot wrap around.
    at += 8 + size + (size & 1);
  }
  if (!have_format) return make_error(where + ": no format chunk");
  if (!data) return make_error(where + ": no data chunk");
  // Tag 1 is integer PCM and tag 3 is IEEE float. The block alignment must match the packed layout
  // the loop below assumes: 16-bit stereo needs 2 * 2 = 4, and samples stored in wider containers
  // are refused.
  const bool is_float = tag == 3;
  if (!(tag == 1 || is_float) || channels == 0 ||
      !(is_float ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
      block_align != channels * (bits / 8)) {
    return make_error(where + ": only 8/16/24/32-bit PCM and 32-bit float WAV files are supported");
  }
  SimSource source;
  source.kind = SimSource::Kind::wav;
  source.loop = loop;
  source.wav_channels = channels;
  const std::size_t width = bits / 8;
  // Drops a partial frame at the end: 11 bytes of 16-bit stereo make 5 samples, then 2 frames,
  // then 4 samples kept. The channel count and width are known to be nonzero by now.
  const std::size_t count = data_size / width / channels * channels;
  source.wav_samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data + i * width;
    float value = 0;
    if (is_float) {
      std::memcpy(&value, p, 4);
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned with 128 as silence, unlike the wider ones, which are
      // signed: 0 becomes -1.0 and 255 becomes 127/128.
      value = (static_cast<int>(p[0]) - 128) / 128.0f;
    } else if (bits == 16) {
      value = static_cast<std::int16_t>(le16(p)) / 32768.0f;
    } else if (bits == 24) {
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      // Extends the sign of the 24-bit value by hand: 0xFFFFFF is 16777215, less 16777216 gives
      // -1, and 0x800000 gives -8388608, hence -1.0.
      if (v & 0x800000) v -= 0x1000000;
      value = static_cast<float>(v / 8388608.0);
    } else {
      value = static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
    }
    source.wav_samples[i] = value;
  }
  return source;
}

// The format a client is told about. A reported format set in the table replaces the computed one
// whole, while deliver keeps using the device's real fields, so a test can make the reported and
// the delivered format differ.
AudioStreamBasicDescription sim_stream_format(const SimDevice& device) {
  if (device.reported_format) return *device.reported_format;
  AudioStreamBasicDescription format;
  const std::uint32_t width = bytes_per_sample(device.format);
  format.mSampleRate = device.rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsPacked |
                        (device.format == SimSampleFormat::f32 ? kAudioFormatFlagIsFloat
                                                               : kAudioFormatFlagIsSignedInteger) |
                        (device.interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
  // With non-interleaved audio each channel has its own buffer, so a frame counts the bytes of one
  // channel alone: s16 stereo has 4 bytes per frame interleaved and 2 otherwise. Frames per packet
  // is 1 for PCM, hence the equal packet size.
  format.mBytesPerFrame = device.interleaved ? width * device.channels : width;
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = device.channels;
  format.mBitsPerChannel = width * 8;
  return format;
}

namespace {

Result<OSStatus> status_of(const Json& value, const std::string& where) {
  if (!value.is_number_integer()) return table_error(where, "expected an integer status");
  const auto status = value.get<std::int64_t>();
  if (status < std::numeric_limits<OSStatus>::min() || status > std::numeric_limits<OSStatus>::max()) {
    return table_error(where, "status out of range");
  }
  return static_cast<OSStatus>(status);
}

// Reads a "fail" object into call name and status. A name outside `allowed` is an error, so a
// misspelt call cannot pass as a failure that silently never happens.
Result<std::map<std::string, OSStatus>> failures_of(const Json& value, const std::string& where,
                                                    const std::set<std::string>& allowed) {
  if (!value.is_object()) return table_error(where, "expected an object of call names and statuses");
  std::map<std::string, OSStatus> failures;
  for (const auto& [name, status] : value.items()) {
    if (!allowed.count(name)) return table_error(where, "unknown call name \"" + name + "\"");
    auto parsed = status_of(status, where + "." + name);
    if (!parsed) return make_error(parsed.error());
    failures[name] = *parsed;
  }
  return failures;
}

// Accepts a whole number within low and high, both included. Negative numbers are refused before
// the unsigned read, which would turn -1 into a huge value, and a number written as 3.0 is refused
// because it parses as a float.
Result<std::uint64_t> unsigned_of(const Json& value, const std::string& where, std::uint64_t low,
                                  std::uint64_t high) {
  if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() &&
                                     value.get<std::int64_t>() < 0)) {
    return table_error(where, "expected a whole number");
  }
  const auto number = value.get<std::uint64_t>();
  if (number < low || number > high) {
    return table_error(where, "must be between " + std::to_string(low) + " and " + std::to_string(high));
  }
  return number;
}

// The length is counted in bytes, so four characters outside ASCII do not pass.
Result<std::uint32_t> four_cc_of(const Json& value, const std::string& where) {
  if (!value.is_string() || value.get<std::string>().size() != 4) {
    return table_error(where, "expected a four-character code such as \"bltn\"");
  }
  const std::string text = value.get<std::string>();
  // The text is copied into an array with a closing zero, giving four_char_code the shape of a
  // four-letter string literal.
  const char code[5] = {text[0], text[1], text[2], text[3], 0};
  return four_char_code(code);
}

// Picks the source kind by the first key found, in the order wav, tone, silence, and each branch
// refuses keys that are not its own. An object with both "wav" and "tone" is therefore an error
// about "tone", not a silent choice.
Result<SimSource> source_of(const Json& value, const std::string& where,
                            const std::filesystem::path& base_dir) {
  if (!value.is_object()) return table_error(where, "expected an object");
  if (value.contains("wav")) {
    for (const auto& [key, member] : value.items()) {
      if (key != "wav" && key != "loop") return table_error(where, "unknown key \"" + key + "\"");
    }
    if (!value["wav"].is_string()) return table_error(where + ".wav", "expected a path");
    bool loop = false;
    if (value.contains("loop")) {
      if (!value["loop"].is_boolean()) return table_error(where + ".loop", "expected true or false");
      loop = value["loop"].get<bool>();
    }
    std::filesystem::path path = value["wav"].get<std::string>();
    // Relative paths are taken from base_dir, which load_sim_audio_table sets to the table file's
    // own folder, so a table and its WAV files can move together and the working directory does
    // not matter.
    if (path.is_relative()) path = base_dir / path;
    auto source = load_wav_source(path, loop);
    if (!source) return table_error(where, source.error());
    return source;
  }
  if (value.contains("tone")) {
    for (const auto& [key, member] : value.items()) {
      if (key != "tone" && key != "amplitude") return table_error(where, "unknown key \"" + key + "\"");
    }
    if (!value["tone"].is_number() || !(value["tone"].get<double>() > 0)) {
      return table_error(where + ".tone", "expected a frequency in Hz above 0");
    }
    double amplitude = 0.5;
    if (value.contains("amplitude")) {
      if (!value["amplitude"].is_number()) return table_error(where + ".amplitude", "expected a number");
      amplitude = value["amplitude"].get<double>();
    }
    return SimSource::tone(value["tone"].get<double>(), amplitude);
  }
  if (value.contains("silence")) {
    if (value.size() != 1 || value["silence"] != true) {
      return table_error(where, "expected {\"silence\": true}");
    }
    return SimSource::silence();
  }
  return table_error(where, "expected {\"wav\": path}, {\"tone\": hz, \"amplitude\": a} or {\"silence\": true}");
}

// Starts from the format passed in and replaces just the fields named, so a table states only what
// should differ from the device's real format. bytes_per_frame sets the packet size too, keeping
// them equal as one frame per packet requires.
Result<AudioStreamBasicDescription> reported_format_of(const Json& value, const std::string& where,
                                                       AudioStreamBasicDescription format) {
  if (!value.is_object()) return table_error(where, "expected an object");
  for (const auto& [key, member] : value.items()) {
    const std::string at = where + "." + key;
    if (key == "format_id") {
      auto code = four_cc_of(member, at);
      if (!code) return make_error(code.error());
      format.mFormatID = *code;
    } else if (key == "rate") {
      if (!member.is_number()) return table_error(at, "expected a number");
      format.mSampleRate = member.get<double>();
    } else {
      auto number = unsigned_of(member, at, 0, std::numeric_limits<std::uint32_t>::max());
      if (!number) return make_error(number.error());
      const auto n = static_cast<std::uint32_t>(*number);
      if (key == "flags") format.mFormatFlags = n;
      else if (key == "bits") format.mBitsPerChannel = n;
      else if (key == "bytes_per_frame") format.mBytesPerFrame = format.mBytesPerPacket = n;
      else if (key == "channels") format.mChannelsPerFrame = n;
      else return table_error(where, "unknown key \"" + key + "\"");
    }
  }
  return format;
}

// The names a table may use under "fail". Each must be spelled as in the failure() lookup that
// serves it: a name missing here cannot be scripted, and a name that has no lookup would be
// accepted without effect.
const std::set<std::string> kDeviceCalls = {"streams", "transport", "format", "name",
                                            "create_io_proc", "start", "stop", "destroy_io_proc",
                                            "current_time"};
const std::set<std::string> kSystemCalls = {"default_input", "devices"};

// Builds one device from its JSON object. The required keys are checked first, so a missing one is
// reported before any error in the values; optional keys that are absent leave the SimDevice field
// as it was initialised.
Result<SimDevice> device_of(const Json& value, const std::string& where,
                            const std::filesystem::path& base_dir) {
  if (!value.is_object()) return table_error(where, "expected an object");
  SimDevice device;
  for (const char* key : {"id", "rate", "channels", "format"}) {
    if (!value.contains(key)) return table_error(where, std::string("missing field `") + key + "`");
  }
  // Held back until the other keys are read, because the reported format starts from the device's
  // rate, channels, sample format and layout. Handling it inside the loop would make the result
  // depend on key order.
  std::optional<Json> reported;
  for (const auto& [key, member] : value.items()) {
    const std::string at = where + "." + key;
    if (key == "id") {
      // Ids start at 2 because 0 stands for no object and 1 is the system object in Core Audio;
      // property reads test for the system object first, so a device with that id could not be
      // reached.
      auto id = unsigned_of(member, at, 2, std::numeric_limits<std::uint32_t>::max());
      if (!id) return make_error(id.error());
      device.id = static_cast<AudioObjectID>(*id);
    } else if (key == "name") {
      // An explicit null is kept apart from an absent name: null makes a name read succeed with a
      // null string, while an absent name gets the generated one after the loop.
      if (member.is_null()) device.name.reset();
      else if (member.is_string()) device.name = member.get<std::string>();
      else return table_error(at, "expected a string or null");
    } else if (key == "transport") {
      auto code = four_cc_of(member, at);
      if (!code) return make_error(code.error());
      device.transport = *code;
    } else if (key == "rate") {
      if (!member.is_number() || !(member.get<double>() > 0)) return table_error(at, "expected a rate in Hz above 0");
      device.rate = member.get<double>();
    } else if (key == "channels") {
      auto channels = unsigned_of(member, at, 1, 8);
      if (!channels) return make_error(channels.error());
      device.channels = static_cast<std::uint32_t>(*channels);
    } else if (key == "format") {
      const std::string text = member.is_string() ? member.get<std::string>() : "";
      if (text == "f32") device.format = SimSampleFormat::f32;
      else if (text == "s16") device.format = SimSampleFormat::s16;
      else if (text == "s24") device.format = SimSampleFormat::s24;
      else if (text == "s32") device.format = SimSampleFormat::s32;
      else return table_error(at, "expected \"f32\", \"s16\", \"s24\" or \"s32\"");
    } else if (key == "interleaved") {
      if (!member.is_boolean()) return table_error(at, "expected true or false");
      device.interleaved = member.get<bool>();
    } else if (key == "streams") {
      auto streams = unsigned_of(member, at, 0, 8);
      if (!streams) return make_error(streams.error());
      device.input_streams = static_cast<std::uint32_t>(*streams);
    } else if (key == "buffer_frames") {
      auto frames = unsigned_of(member, at, 1, 65536);
      if (!frames) return make_error(frames.error());
      device.buffer_frames = static_cast<std::uint32_t>(*frames);
    } else if (key == "source") {
      auto source = source_of(member, at, base_dir);
      if (!source) return make_error(source.error());
      device.source = std::move(*source);
    } else if (key == "never_calls_back") {
      if (!member.is_boolean()) return table_error(at, "expected true or false");
      device.never_calls_back = member.get<bool>();
    } else if (key == "fail") {
      auto failures = failures_of(member, at, kDeviceCalls);
      if (!failures) return make_error(failures.error());
      device.failures = std::move(*failures);
    } else if (key == "virtual_format") {
      reported = member;
    } else {
      return table_error(where, "unknown key \"" + key + "\"");
    }
  }
  // Tests the JSON rather than device.name, which is also empty after an explicit null. It waits
  // until the loop is done because the text needs the id: id 7 gives "Simulated device 7".
  if (!value.contains("name")) device.name = "Simulated device " + std::to_string(device.id);
  if (reported) {
    auto format = reported_format_of(*reported, where + ".virtual_format", sim_stream_format(device));
    if (!format) return make_error(format.error());
    device.reported_format = *format;
  }
  return device;
}

}  // namespace

// Parses a whole table and stops at the first error, whose text says where it lies, such as
// "devices[1].rate". base_dir is used for relative WAV paths, and those files are loaded here, so
// a missing one fails the parse rather than a later delivery.
Result<SimAudioTable> parse_sim_audio_table(std::string_view json_text,
                                            const std::filesystem::path& base_dir) {
  auto parsed = json::parse_strict(json_text);
  if (!parsed) return make_error(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return make_error("expected an object with \"devices\"");
  SimAudioTable table;
  for (const auto& [key, member] : root.items()) {
    if (key == "default") {
      auto id = unsigned_of(member, "default", 0, std::numeric_limits<std::uint32_t>::max());
      if (!id) return make_error(id.error());
      table.default_device = static_cast<AudioObjectID>(*id);
    } else if (key == "fail") {
      auto failures = failures_of(member, "fail", kSystemCalls);
      if (!failures) return make_error(failures.error());
      table.failures = std::move(*failures);
    } else if (key == "devices") {
      if (!member.is_array()) return make_error("devices: expected a list");
      std::set<AudioObjectID> ids;
      for (std::size_t i = 0; i < member.size(); ++i) {
        auto device = device_of(member[i], "devices[" + std::to_string(i) + "]", base_dir);
        if (!device) return make_error(device.error());
        // Ids must be unique, since find_device returns the first match and a second device with
        // the same id would never be reached.
        if (!ids.insert(device->id).second) {
          return make_error("devices[" + std::to_string(i) + "]: id " + std::to_string(device->id) +
                            " is used twice");
        }
        table.devices.push_back(std::move(*device));
      }
    } else {
      return make_error("unknown key \"" + key + "\"");
    }
  }
  if (!root.contains("devices")) return json::missing_field("devices");
  return table;
}

// Puts the file name in front of parse errors, which by themselves speak only of places inside the
// table.
Result<SimAudioTable> load_sim_audio_table(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error(file.string() + ": cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto table = parse_sim_audio_table(text, file.parent_path());
  if (!table) return make_error(file.string() + ": " + table.error());
  return table;
}

// A ready table with one mono 48 kHz device. The default id has to equal the device's id for the
// default input to resolve; fields not set here keep SimDevice's initial values.
SimAudioTable silent_builtin_table() {
  SimDevice device;
  device.id = 41;
  device.name = "Built-in Microphone";
  device.transport = kAudioDeviceTransportTypeBuiltIn;
  device.rate = 48000;
  device.channels = 1;
  SimAudioTable table;
  table.default_device = 41;
  table.devices.push_back(device);
  return table;
}

// --- the simulated hardware ---

struct SimAudioHal::Proc {
  AudioObjectID device = 0;
  AudioDeviceIOProc function = nullptr;
  void* client_data = nullptr;
  SimDevice config;  // the device as it was when the procedure was created

  // Held for every call of the procedure, so stopping waits for a call in flight.
  std::mutex callback_mutex;
  // Ends the I/O thread's wait for its next buffer early when the procedure is stopped.
  std::condition_variable wake;
  bool started = false;
  // Frames delivered so far, which is also the sample time of the next buffer. Stopping does not
  // reset it, so a restarted procedure carries on from the same count.
  std::uint64_t position = 0;
  std::thread io_thread;

  // Scratch for one buffer list.
  std::vector<std::uint8_t> bytes;
  std::vector<AudioBuffer> buffers;
};

SimAudioHal::SimAudioHal(SimAudioTable table, Delivery delivery)
    : delivery_(delivery), table_(std::move(table)) {
  // Stream ids are handed out from 65536 upwards, stepping over ids that devices already use,
  // because a property read looks for a device before a stream. With a device of id 65537 that has
  // two streams, the streams get 65536 and 65538.
  AudioObjectID next_stream = 0x10000;
  for (const SimDevice& device : table_.devices) {
    for (std::uint32_t i = 0; i < device.input_streams; ++i) {
      while (find_device(next_stream)) ++next_stream;
      streams_[next_stream++] = {device.id, i};
    }
  }
}

// Takes the procedures out under the lock but stops them after releasing it: stopping joins the
// I/O thread, and a procedure still running there may be waiting for mutex_.
SimAudioHal::~SimAudioHal() {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [id, proc] : procs_) procs.push_back(proc);
    procs_.clear();
  }
  for (auto& proc : procs) stop_proc(proc);
}

// Returns null for an unknown id. The pointer leads into table_.devices, so callers outside the
// constructor hold mutex_ while they use it; devices are not added or removed after construction,
// only changed in place.
const SimDevice* SimAudioHal::find_device(AudioObjectID id) const {
  for (const SimDevice& device : table_.devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

// The scripted status of a call, or nothing when the call should run normally. The result says
// whether an entry exists, not whether it is an error: an entry with status 0 also ends the call
// early, so a scripted "start": 0 reports success without starting.
std::optional<OSStatus> SimAudioHal::failure(const std::map<std::string, OSStatus>& failures,
                                             const std::string& name) const {
  auto it = failures.find(name);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

// Needs mutex_ held. Most callers count before they check the id or the scripted failure, so
// failed calls are counted too; the notification lets await_calls look at its target again.
void SimAudioHal::count(const std::string& name) {
  ++calls_[name];
  calls_changed_.notify_all();
}

// Sizes come from the table without being counted as calls. Only "devices", "default_input" and
// "streams" have their scripted failure applied here; the other names fail at the read itself, so
// a client can get a size and then an error.
OSStatus SimAudioHal::get_property_data_size(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             std::uint32_t* size) {
  if (!size) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> guard(mutex_);
  if (object == kAudioObjectSystemObject) {
    if (address.mSelector == kAudioHardwarePropertyDevices) {
      if (auto status = failure(table_.failures, "devices")) return *status;
      *size = static_cast<std::uint32_t>(table_.devices.size() * sizeof(AudioObjectID));
      return kAudioNoError;
    }
    if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
      if (auto status = failure(table_.failures, "default_input")) return *status;
      *size = sizeof(AudioObjectID);
      return kAudioNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const SimDevice* device = find_device(object)) {
    if (address.mSelector == kAudioDevicePropertyStreams) {
      if (auto status = failure(device->failures, "streams")) return *status;
      // Devices have input streams alone, so the output scope gets a size of 0 with success, not
      // an error. The global scope is treated as input; two streams give 8 bytes.
      const bool input = address.mScope == kAudioObjectPropertyScopeInput ||
                         address.mScope == kAudioObjectPropertyScopeGlobal;
      *size = input ? device->input_streams * static_cast<std::uint32_t>(sizeof(AudioObjectID)) : 0;
      return kAudioNoError;
    }
    if (address.mSelector == kAudioDevicePropertyTransportType ||
        address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
      *size = sizeof(std::uint32_t);
      return kAudioNoError;
    }
    if (address.mSelector == kAudioObjectPropertyName) {
      *size = sizeof(AudioStringRef);
      return kAudioNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (streams_.count(object)) {
    if (address.mSelector == kAudioStreamPropertyVirtualFormat) {
      *size = sizeof(AudioStreamBasicDescription);
      return kAudioNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus SimAudioHal::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t* size, void* data) {
  if (!size || !data) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> guard(mutex_);
  // For single values: the buffer must hold the whole value, otherwise nothing is written and the
  // caller's size stays as it was.
  auto write = [&](const void* value, std::size_t bytes) -> OSStatus {
    if (*size < bytes) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, value, bytes);
    *size = static_cast<std::uint32_t>(bytes);
    return kAudioNoError;
  };
  // For lists, a short buffer is not an error: as many whole ids as fit are copied and size says
  // how much that was. Room for 10 bytes holds two 4-byte ids, so size becomes 8.
  auto write_list = [&](const std::vector<AudioObjectID>& ids) -> OSStatus {
    const std::size_t room = *size / sizeof(AudioObjectID);
    const std::size_t n = std::min(room, ids.size());
    if (n) std::memcpy(data, ids.data(), n * sizeof(AudioObjectID));
    *size = static_cast<std::uint32_t>(n * sizeof(AudioObjectID));
    return kAudioNoError;
  };

  if (object == kAudioObjectSystemObject) {
    if (address.mSelector == kAudioHardwarePropertyDevices) {
      count("devices");
      if (auto status = failure(table_.failures, "devices")) return *status;
      std::vector<AudioObjectID> ids;
      for (const SimDevice& device : table_.devices) ids.push_back(device.id);
      return write_list(ids);
    }
    if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
      count("default_input");
      if (auto status = failure(table_.failures, "default_input")) return *status;
      const AudioObjectID id = table_.default_device;
      return write(&id, sizeof id);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const SimDevice* device = find_device(object)) {
    if (address.mSelector == kAudioDevicePropertyStreams) {
      count("streams");
      if (auto status = failure(device->failures, "streams")) return *status;
      std::vector<AudioObjectID> ids;
      if (address.mScope == kAudioObjectPropertyScopeInput ||
          address.mScope == kAudioObjectPropertyScopeGlobal) {
        for (const auto& [stream, owner] : streams_) {
          if (owner.first == device->id) ids.push_back(stream);
        }
      }
      return write_list(ids);
    }
    if (address.mSelector == kAudioDevicePropertyTransportType) {
      count("transport");
      if (auto status = failure(device->failures, "transport")) return *status;
      return write(&device->transport, sizeof device->transport);
    }
    if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
      // A simulated device never goes away.
      count("alive");
      const std::uint32_t alive = 1;
      return write(&alive, sizeof alive);
    }
    if (address.mSelector == kAudioObjectPropertyName) {
      count("name");
      if (auto status = failure(device->failures, "name")) return *status;
      // A device without a name yields a null string and success. Otherwise the new string belongs
      // to the caller, who gives it back through string_release; live_strings_ counts those still
      // out.
      AudioStringRef string = nullptr;
      if (device->name) {
        string = new AudioString{*device->name};
        ++live_strings_;
      }
      OSStatus status = write(&string, sizeof string);
      // When the buffer was too small the caller never received the pointer, so the string is
      // freed and uncounted here, or it would leak.
      if (status != kAudioNoError && string) {
        delete string;
        --live_strings_;
      }
      return status;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (auto it = streams_.find(object); it != streams_.end()) {
    if (address.mSelector == kAudioStreamPropertyVirtualFormat) {
      count("format");
      // Not null: streams_ is filled only from the table's devices, and none is removed while the
      // layer lives.
      const SimDevice* owner = find_device(it->second.first);
      if (auto status = failure(owner->failures, "format")) return *status;
      const AudioStreamBasicDescription format = sim_stream_format(*owner);
      return write(&format, sizeof format);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareBadObjectError;
}

// Only the buffer frame size can be set, and the request is recorded without being applied:
// deliver keeps the table's buffer_frames. The selector is checked first, so another property on
// an unknown object reports an unknown property.
OSStatus SimAudioHal::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t size, const void* data) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (address.mSelector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareUnknownPropertyError;
  if (!find_device(object)) return kAudioHardwareBadObjectError;
  std::uint32_t frames = 0;
  // A refused value returns before the store, so the last accepted request stays in place.
  if (OSStatus status = read_buffer_frame_size(size, data, frames)) return status;
  asked_buffer_frames_[object] = frames;
  return kAudioNoError;
}

// The last buffer size accepted for this device, or nothing when none was.
std::optional<std::uint32_t> SimAudioHal::asked_buffer_frames(AudioObjectID device) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = asked_buffer_frames_.find(device);
  if (it == asked_buffer_frames_.end()) return std::nullopt;
  return it->second;
}

bool SimAudioHal::string_get_c_string(AudioStringRef string, char* buffer, std::size_t capacity) {
  // The capacity must include the closing zero: a name of 5 bytes needs 6. A buffer that is too
  // small is left untouched instead of receiving a cut name.
  if (!string || !buffer || string->utf8.size() + 1 > capacity) return false;
  std::memcpy(buffer, string->utf8.c_str(), string->utf8.size() + 1);
  return true;
}

void SimAudioHal::string_release(AudioStringRef string) {
  if (!string) return;
  std::lock_guard<std::mutex> guard(mutex_);
  delete string;
  --live_strings_;
}

OSStatus SimAudioHal::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                        AudioDeviceIOProcID* proc_id) {
  if (!proc_id) return kAudioHardwareIllegalOperationError;
  *proc_id = 0;
  // The id was cleared before this point, so each failure below leaves the caller with 0 rather
  // than a stale id.
  std::lock_guard<std::mutex> guard(mutex_);
  count("create_io_proc");
  const SimDevice* config = find_device(device);
  if (!config) return kAudioHardwareBadObjectError;
  if (auto status = failure(config->failures, "create_io_proc")) return *status;
  if (!proc) return kAudioHardwareIllegalOperationError;
  auto entry = std::make_shared<Proc>();
  entry->device = device;
  entry->function = proc;
  entry->client_data = client_data;
  // A copy, so deliveries read the device under callback_mutex without needing mutex_. Later
  // changes to the table reach this procedure only if they are also made here, as set_source does.
  entry->config = *config;
  *proc_id = next_proc_id_++;
  procs_[*proc_id] = std::move(entry);
  return kAudioNoError;
}

// Marks the procedure as running and, for realtime delivery, gives it a thread. Otherwise buffers
// come from pump alone. The lookup is done under mutex_, which is released before callback_mutex
// is taken, as the lock rule requires.
OSStatus SimAudioHal::device_start(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    count("start");
    const SimDevice* config = find_device(device);
    if (!config) return kAudioHardwareBadObjectError;
    if (auto status = failure(config->failures, "start")) return *status;
    auto it = procs_.find(proc_id);
    // The id must belong to the device named in the call; one that was created on another device
    // is refused like an unknown one.
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    proc = it->second;
  }
  std::lock_guard<std::mutex> guard(proc->callback_mutex);
  // Starting twice succeeds and changes nothing, so there is never a second thread for the same
  // procedure.
  if (proc->started) return kAudioNoError;
  proc->started = true;
  // A device that never calls back still counts as started, so a client sees a successful start
  // followed by no audio.
  if (delivery_ == Delivery::realtime && !proc->config.never_calls_back) {
    if (proc->io_thread.joinable()) proc->io_thread.join();
    // The thread holds its own reference to the procedure, which keeps it alive after
    // destroy_io_proc_id has dropped the registered one.
    proc->io_thread = std::thread([this, proc] { run_io_thread(proc); });
  }
  return kAudioNoError;
}

// Call this without mutex_ held: it waits for a call in flight, and that call may itself need
// mutex_. It does nothing harmful to a procedure that is not running.
void SimAudioHal::stop_proc(const std::shared_ptr<Proc>& proc) {
  {
    // Taking the lock waits for a running callback to finish. Changing the flag under it also
    // means the I/O thread cannot test the flag, miss the change and then sleep through the
    // notification.
    std::lock_guard<std::mutex> guard(proc->callback_mutex);
    proc->started = false;
  }
  proc->wake.notify_all();
  if (proc->io_thread.joinable() && proc->io_thread.get_id() != std::this_thread::get_id()) {
    proc->io_thread.join();
  }
}

OSStatus SimAudioHal::device_stop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    count("stop");
    const SimDevice* config = find_device(device);
    if (!config) return kAudioHardwareBadObjectError;
    // A scripted failure returns before anything is stopped, so the procedure keeps receiving
    // buffers.
    if (auto status = failure(config->failures, "stop")) return *status;
    auto it = procs_.find(proc_id);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    proc = it->second;
  }
  stop_proc(proc);
  return kAudioNoError;
}

OSStatus SimAudioHal::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    count("destroy_io_proc");
    const SimDevice* config = find_device(device);
    if (!config) return kAudioHardwareBadObjectError;
    if (auto status = failure(config->failures, "destroy_io_proc")) return *status;
    auto it = procs_.find(proc_id);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    proc = it->second;
    // Removed before it is stopped, so no new start or pump can find it. A scripted failure above
    // leaves it registered, and the destructor stops it then.
    procs_.erase(it);
  }
  // A procedure destroyed while running is stopped first, as the hardware does.
  stop_proc(proc);
  return kAudioNoError;
}

// Reports how far the device has recorded, taken from its first running procedure. The caller's
// time is left alone unless the result is success.
OSStatus SimAudioHal::device_get_current_time(AudioObjectID device, AudioTimeStamp* time) {
  if (!time) return kAudioHardwareIllegalOperationError;
  OSStatus status = kAudioHardwareBadObjectError;
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const SimDevice* entry = find_device(device);
    // From here the status carries the decision: an unknown device keeps the bad-object error, a
    // scripted failure replaces it, and not running means the procedures below are still to be
    // asked.
    if (entry) status = failure(entry->failures, "current_time").value_or(kAudioHardwareNotRunningError);
    if (status == kAudioHardwareNotRunningError) procs = procs_of(device);
  }
  for (auto& proc : procs) {
    std::lock_guard<std::mutex> guard(proc->callback_mutex);
    if (!proc->started) continue;
    // The position is the end of what was delivered, and the latency puts the device's clock ahead
    // of it: 1024 frames delivered with a latency of 480 gives 1504.
    time->mSampleTime = static_cast<double>(proc->position + proc->config.latency_frames);
    status = kAudioNoError;
    break;
  }
  // Counted once the time is read: a test that sees the call knows what it
  // answered, whatever it pumps next.
  std::lock_guard<std::mutex> guard(mutex_);
  count("current_time");
  return status;
}

// Needs mutex_ held. It returns shared references so that the caller can release mutex_ before
// taking any callback_mutex.
std::vector<std::shared_ptr<SimAudioHal::Proc>> SimAudioHal::procs_of(AudioObjectID device) const {
  std::vector<std::shared_ptr<Proc>> procs;
  for (const auto& [id, proc] : procs_) {
    if (proc->device == device) procs.push_back(proc);
  }
  return procs;
}

// Makes one buffer from the source and calls the procedure with it. The caller holds
// callback_mutex and has checked that the procedure is started; the lock stays held through the
// call, so buffers of one procedure never overlap.
void SimAudioHal::deliver(Proc& proc) {
  const SimDevice& device = proc.config;
  const std::uint32_t width = bytes_per_sample(device.format);
  const std::uint32_t frames = device.buffer_frames;
  const std::uint32_t channels = device.channels;
  // Holds all channels in one block in either layout: 480 frames of s16 stereo take 480 * 2 * 2 =
  // 1920 bytes. The vector is kept between calls to reuse its storage, so the pointers given to
  // the procedure are good only during that call.
  proc.bytes.assign(static_cast<std::size_t>(frames) * channels * width, 0);
  proc.buffers.clear();
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float value = device.source.sample(proc.position + f, c, device.rate);
      // Interleaved: frame-major in one buffer; otherwise one buffer per channel.
      const std::size_t index = device.interleaved ? static_cast<std::size_t>(f) * channels + c
                                                   : static_cast<std::size_t>(c) * frames + f;
      encode(value, device.format, proc.bytes.data() + index * width);
    }
  }
  // The 1920 bytes of the s16 stereo case go out as one buffer of two channels, or as two
  // single-channel buffers of 960 bytes, the second starting at byte 960.
  if (device.interleaved) {
    proc.buffers.push_back({channels, static_cast<std::uint32_t>(proc.bytes.size()), proc.bytes.data()});
  } else {
    for (std::uint32_t c = 0; c < channels; ++c) {
      proc.buffers.push_back({1, frames * width, proc.bytes.data() + static_cast<std::size_t>(c) * frames * width});
    }
  }
  const AudioBufferList list{static_cast<std::uint32_t>(proc.buffers.size()), proc.buffers.data()};
  // The stamp is the position of the buffer's first frame, so the position may advance only after
  // the call. The same stamp serves as the current, input and output time, and there is no output
  // data.
  const AudioTimeStamp stamp{static_cast<double>(proc.position), 0};
  proc.function(proc.device, &stamp, &list, &stamp, nullptr, &stamp, proc.client_data);
  proc.position += frames;
}

// Calls deliver once per buffer period until the procedure is stopped, with the lock released
// while it waits.
void SimAudioHal::run_io_thread(std::shared_ptr<Proc> proc) {
  using clock = std::chrono::steady_clock;
  // 480 frames at 48000 Hz give 10 ms. Only the source in config changes after creation, so the
  // period computed here holds for as long as the thread runs. The first buffer comes one period
  // after the start, as if it had to be recorded first.
  const auto period = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(proc->config.buffer_frames / proc->config.rate));
  auto next = clock::now() + period;
  std::unique_lock<std::mutex> lock(proc->callback_mutex);
  while (proc->started) {
    // Returns true only when the procedure was stopped; reaching the deadline returns false and a
    // buffer is due. The wait gives up the lock, which is what lets stop_proc, set_source and pump
    // in between buffers.
    if (proc->wake.wait_until(lock, next, [&] { return !proc->started; })) break;
    deliver(*proc);
    // The deadline advances from the previous deadline, not from now, so delays do not add up:
    // with a 10 ms period, a buffer finished 3 ms late leaves 7 ms until the next.
    next += period;
    // After a long stall, carry on from now instead of bursting to catch up.
    if (clock::now() - next > std::chrono::seconds(1)) next = clock::now() + period;
  }
}

// Affects the next read of the default input; running procedures stay on their device. The id is
// not looked up, so it may name a device that is not in the table.
void SimAudioHal::set_default_input(AudioObjectID device) {
  std::lock_guard<std::mutex> guard(mutex_);
  table_.default_device = device;
}

// Replaces the source in the table, for procedures created later, and in the copies held by
// existing ones. Running procedures switch between two buffers and keep their position, so a new
// WAV is read from the current frame, not its start: one shorter than that and not looping is
// silent at once.
void SimAudioHal::set_source(AudioObjectID device, SimSource source) {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (SimDevice& entry : table_.devices) {
      if (entry.id == device) entry.source = source;
    }
    procs = procs_of(device);
  }
  for (auto& proc : procs) {
    std::lock_guard<std::mutex> guard(proc->callback_mutex);
    proc->config.source = source;
  }
}

// Delivers `buffers` buffers to each started procedure of the device before returning, with no
// waiting for real time. The result adds up all procedures: two started ones and 3 buffers give 6,
// and 0 means nothing was started or the device never calls back.
std::size_t SimAudioHal::pump(AudioObjectID device, std::size_t buffers) {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    procs = procs_of(device);
  }
  std::size_t made = 0;
  for (auto& proc : procs) {
    std::lock_guard<std::mutex> guard(proc->callback_mutex);
    if (!proc->started || proc->config.never_calls_back) continue;
    for (std::size_t i = 0; i < buffers; ++i, ++made) deliver(*proc);
  }
  return made;
}

// A name that was never counted gives 0, the same as one that does not exist.
std::uint64_t SimAudioHal::calls(std::string_view name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = calls_.find(name);
  return it == calls_.end() ? 0 : it->second;
}

// Waits without a time limit until the total since construction reaches count, and returns at once
// if it already has. Most calls are counted on entry, so seeing "stop" here does not mean the
// procedure has stopped yet.
void SimAudioHal::await_calls(std::string_view name, std::uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  calls_changed_.wait(lock, [&] {
    auto it = calls_.find(name);
    return it != calls_.end() && it->second >= count;
  });
}

// The same wait with a bound in real time; false means the count was not reached within it.
bool SimAudioHal::await_calls(std::string_view name, std::uint64_t count,
                              std::chrono::steady_clock::duration real_bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return calls_changed_.wait_for(lock, real_bound, [&] {
    auto it = calls_.find(name);
    return it != calls_.end() && it->second >= count;
  });
}

// Takes a snapshot of the registered procedures first and then asks each under its own lock, so it
// may wait for a callback in flight. Procedures that never call back are included once started.
std::size_t SimAudioHal::started_procs() const {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [id, proc] : procs_) procs.push_back(proc);
  }
  std::size_t started = 0;
  for (auto& proc : procs) {
    std::lock_guard<std::mutex> guard(proc->callback_mutex);
    started += proc->started ? 1 : 0;
  }
  return started;
}

// Counts procedures created and not yet destroyed, whether started or not.
std::size_t SimAudioHal::registered_procs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return procs_.size();
}

// Names handed out by get_property_data and not yet released; a value above 0 after a client is
// done shows that it kept one.
std::size_t SimAudioHal::live_strings() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_strings_;
}

}  // namespace velquin::platform
