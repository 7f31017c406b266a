// The sound-server backend against a real PulseAudio server of the test's
// own: pipe sources fed known samples, a null sink whose monitor is not a
// microphone, silent and sounding sources for the mute probe, and a source
// taken away in the middle of a recording.
#include "platform/audio_hal_pulse.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "audio/audio_worker.h"
#include "audio/input_stream.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "platform/audio_hal_sim.h"
#include "pulse_server.h"
#include "patience.h"

namespace velquin::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velquin::testing::FifoFeed;
using velquin::testing::LogCapture;
using velquin::testing::PulseServer;
using velquin::testing::s16le_bytes;

constexpr const char* kTarget = "velquin_lib::audio";
// Only bounds a wait that has already gone wrong.
const auto kPatience = velquin::testing::patience();

AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

template <class T>
std::optional<T> read(AudioHal& hal, AudioObjectID object, std::uint32_t selector,
                      std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  T value{};
  std::uint32_t size = sizeof value;
  if (hal.get_property_data(object, address(selector, scope), &size, &value) != kAudioNoError) return std::nullopt;
  return value;
}

std::vector<AudioObjectID> read_list(AudioHal& hal, AudioObjectID object, std::uint32_t selector,
                                     std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  std::uint32_t size = 0;
  if (hal.get_property_data_size(object, address(selector, scope), &size) != kAudioNoError) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return ids;
  if (hal.get_property_data(object, address(selector, scope), &size, ids.data()) != kAudioNoError) return {};
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// A pipe source reading `<folder>/<name>.fifo` as 16-bit samples.
std::string pipe_source(const PulseServer& server, const std::string& name, std::uint32_t rate,
                        std::uint32_t channels, const std::string& properties = "") {
  return "load-module module-pipe-source source_name=" + name + " file=" + (server.folder() / (name + ".fifo")).string() +
         " format=s16le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
         " source_properties=\"device.description='" + name + "'" + (properties.empty() ? "" : " " + properties) +
         "\"\n";
}

class Fixture : public ::testing::Test {
 protected:
  // Starts a server with the lines `script` makes from it (its folder is
  // known only once it exists) and connects to it, waiting at most
  // `reply_wait` for each answer.
  void serve(const std::function<std::string(const PulseServer&)>& script,
             std::chrono::milliseconds reply_wait = 5s) {
    // The FIFOs go in the folder; the server needs no modules to make one.
    server_.emplace("");
    ASSERT_EQ(server_->failure(), "");
    std::istringstream lines(script(*server_));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      std::istringstream words(line);
      // Lines are "<command> <args...>"; quoted arguments stay whole.
      std::string command;
      words >> command;
      std::string rest;
      std::getline(words, rest);
      std::vector<std::string> split = split_arguments(rest);
      split.insert(split.begin(), command);
      auto done = server_->pactl(split);
      ASSERT_TRUE(done) << line << ": " << done.error();
    }
    auto hal = PulseAudioHal::connect(reply_wait);
    ASSERT_TRUE(hal) << hal.error();
    hal_ = std::move(*hal);
  }

  static std::vector<std::string> split_arguments(const std::string& text) {
    std::vector<std::string> args;
    std::string current;
    bool quoted = false, any = false;
    for (char c : text) {
      if (c == '"') {
        // The server reads the quotes: they keep a property list one argument.
        quoted = !quoted;
        current += c;
        any = true;
      } else if (c == ' ' && !quoted) {
        if (any) args.push_back(current);
        current.clear();
        any = false;
      } else {
        current += c;
        any = true;
      }
    }
    if (any) args.push_back(current);
    return args;
  }

  // Source name -> device id, from the server's own listing.
  std::map<std::string, AudioObjectID> device_ids() const {
    std::map<std::string, AudioObjectID> ids;
    auto listing = server_->pactl({"list", "short", "sources"});
    EXPECT_TRUE(listing) << listing.error();
    std::istringstream lines(listing ? *listing : "");
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::uint32_t index = 0;
      std::string name;
      if (fields >> index >> name) ids[name] = kPulseDeviceIdBase + index;
    }
    return ids;
  }

  std::optional<PulseServer> server_;
  std::shared_ptr<PulseAudioHal> hal_;
};

class PulseAudioDevices : public Fixture {};

TEST_F(PulseAudioDevices, AreTheSourcesThatAreNotMonitorsWithTheirTransportNameAndFormat) {
  ASSERT_NO_FATAL_FAILURE(serve([](const PulseServer& server) {
    return "load-module module-null-sink sink_name=speakers\n" + pipe_source(server, "Plain", 44100, 1) +
           pipe_source(server, "Headset", 48000, 2, "device.bus=usb") +
           pipe_source(server, "Earbuds", 16000, 1, "device.bus=bluetooth") +
           "load-module module-null-source source_name=Nothing\n" + "set-default-source Headset\n";
  }));
  const auto ids = device_ids();
  ASSERT_EQ(ids.count("speakers.monitor"), 1u);

  struct Expected {
    std::string source;
    std::uint32_t transport;
    double rate;
    std::uint32_t channels;
  };
  const std::vector<Expected> expected = {
      {"Plain", kAudioDeviceTransportTypeVirtual, 44100, 1},
      {"Headset", kAudioDeviceTransportTypeUSB, 48000, 2},
      {"Earbuds", kAudioDeviceTransportTypeBluetooth, 16000, 1},
      {"Nothing", kAudioDeviceTransportTypeVirtual, 0, 0},
  };
  std::vector<AudioObjectID> wanted;
  for (const auto& e : expected) wanted.push_back(ids.at(e.source));
  EXPECT_THAT(read_list(*hal_, kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
              ::testing::UnorderedElementsAreArray(wanted));
  EXPECT_EQ(read<AudioObjectID>(*hal_, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            ids.at("Headset"));

  for (const auto& e : expected) {
    SCOPED_TRACE(e.source);
    const AudioObjectID id = ids.at(e.source);
    EXPECT_EQ(read<std::uint32_t>(*hal_, id, kAudioDevicePropertyTransportType), e.transport);
    EXPECT_EQ(read<std::uint32_t>(*hal_, id, kAudioDevicePropertyDeviceIsAlive), 1u);
    const auto streams = read_list(*hal_, id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(streams.size(), 1u);
    const auto format = read<AudioStreamBasicDescription>(*hal_, streams[0], kAudioStreamPropertyVirtualFormat);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(format->mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
    EXPECT_EQ(format->mBitsPerChannel, 32u);
    EXPECT_EQ(format->mBytesPerFrame, 4 * format->mChannelsPerFrame);
    if (e.rate > 0) {
      EXPECT_EQ(format->mSampleRate, e.rate);
      EXPECT_EQ(format->mChannelsPerFrame, e.channels);
      EXPECT_EQ(audio::device_name(*hal_, id), e.source);
    }
  }
  // The monitor of an output is no input device.
  const AudioObjectID monitor = ids.at("speakers.monitor");
  EXPECT_FALSE(read<std::uint32_t>(*hal_, monitor, kAudioDevicePropertyTransportType));
  EXPECT_TRUE(read_list(*hal_, monitor, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).empty());
  EXPECT_EQ(read<std::uint32_t>(*hal_, monitor, kAudioDevicePropertyDeviceIsAlive), 0u);
}

TEST_F(PulseAudioDevices, AMonitorAsTheDefaultSourceMeansNoDefaultInputDevice) {
  ASSERT_NO_FATAL_FAILURE(serve([](const PulseServer& server) {
    return "load-module module-null-sink sink_name=speakers\n" + pipe_source(server, "Plain", 48000, 1) +
           "set-default-source speakers.monitor\n";
  }));
  EXPECT_EQ(read<AudioObjectID>(*hal_, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            kAudioObjectUnknown);
}

// Collects what an I/O procedure is given, interleaved as delivered.
struct Collector {
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::size_t calls = 0;

  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* client_data) {
    auto* self = static_cast<Collector*>(client_data);
    std::lock_guard<std::mutex> guard(self->mutex);
    ++self->calls;
    for (std::uint32_t b = 0; b < input->mNumberBuffers; ++b) {
      const AudioBuffer& buffer = input->mBuffers[b];
      self->channels = buffer.mNumberChannels;
      const auto* data = static_cast<const float*>(buffer.mData);
      self->samples.insert(self->samples.end(), data, data + buffer.mDataByteSize / sizeof(float));
    }
    self->grew.notify_all();
    return kAudioNoError;
  }

  bool await(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return grew.wait_for(lock, kPatience, [&] { return samples.size() >= count; });
  }
  std::size_t calls_so_far() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  bool await_calls(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return grew.wait_for(lock, kPatience, [&] { return calls >= count; });
  }

};

// A signal with no repeats and no silence, as 16-bit values the server turns
// into floats exactly.
std::vector<float> fed_signal(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i);
    const double value = 0.4 * std::sin(t * 0.031) + 0.3 * std::sin(t * 0.0017 + 1) + 0.1;
    samples[i] = static_cast<float>(std::lround(value * 32768.0) / 32768.0);
  }
  return samples;
}

struct CaptureCase {
  std::uint32_t rate;
  std::uint32_t channels;
};

class PulseAudioCapture : public Fixture, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(PulseAudioCapture, DeliversTheSamplesFedInAndNothingAfterStop) {
  const CaptureCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve([&](const PulseServer& server) { return pipe_source(server, "Mic", c.rate, c.channels); }));
  const AudioObjectID mic = device_ids().at("Mic");

  Collector first;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(hal_->create_io_proc_id(mic, &Collector::proc, &first, &proc), kAudioNoError);
  ASSERT_NE(proc, 0u);
  ASSERT_EQ(hal_->device_start(mic, proc), kAudioNoError);

  // Half a second of sound, interleaved.
  const std::vector<float> signal = fed_signal(c.rate / 2 * c.channels);
  {
    FifoFeed feed(server_->folder() / "Mic.fifo", s16le_bytes(signal));
  }
  ASSERT_TRUE(first.await(signal.size())) << first.samples.size() << " of " << signal.size();
  ASSERT_EQ(hal_->device_stop(mic, proc), kAudioNoError);
  const std::size_t calls_at_stop = first.calls_so_far();
  EXPECT_EQ(first.channels, c.channels);
  ASSERT_EQ(first.samples.size(), signal.size());
  EXPECT_EQ(first.samples, signal);

  // More sound reaches a second procedure, and never the stopped one.
  Collector second;
  AudioDeviceIOProcID other = 0;
  ASSERT_EQ(hal_->create_io_proc_id(mic, &Collector::proc, &second, &other), kAudioNoError);
  ASSERT_EQ(hal_->device_start(mic, other), kAudioNoError);
  {
    FifoFeed feed(server_->folder() / "Mic.fifo", s16le_bytes(signal));
  }
  ASSERT_TRUE(second.await(signal.size()));
  EXPECT_EQ(first.calls_so_far(), calls_at_stop);
  EXPECT_EQ(hal_->destroy_io_proc_id(mic, other), kAudioNoError);
  EXPECT_EQ(hal_->destroy_io_proc_id(mic, proc), kAudioNoError);
}

INSTANTIATE_TEST_SUITE_P(Rates, PulseAudioCapture,
                         ::testing::Values(CaptureCase{44100, 1}, CaptureCase{48000, 1}, CaptureCase{48000, 2}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

// The device's time counts the frames the server wrote for the stream from
// its start, in the stream's own frames whatever its channels: once all that
// was fed has been delivered, it is exactly that many frames.
TEST_F(Fixture, TheDevicesTimeIsTheFramesTheServerWroteForItsStream) {
  ASSERT_NO_FATAL_FAILURE(serve([](const PulseServer& server) { return pipe_source(server, "Mic", 48000, 2); }));
  const AudioObjectID mic = device_ids().at("Mic");
  AudioTimeStamp now{};
  Collector collected;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(hal_->create_io_proc_id(mic, &Collector::proc, &collected, &proc), kAudioNoError);
  EXPECT_EQ(hal_->device_get_current_time(mic, &now), kAudioHardwareNotRunningError);

  ASSERT_EQ(hal_->device_start(mic, proc), kAudioNoError);
  const std::vector<float> signal = fed_signal(48000 / 4 * 2);
  {
    FifoFeed feed(server_->folder() / "Mic.fifo", s16le_bytes(signal));
  }
  ASSERT_TRUE(collected.await(signal.size()));
  ASSERT_EQ(hal_->device_get_current_time(mic, &now), kAudioNoError);
  EXPECT_EQ(now.mSampleTime, static_cast<double>(signal.size() / 2));

  ASSERT_EQ(hal_->device_stop(mic, proc), kAudioNoError);
  EXPECT_EQ(hal_->device_get_current_time(mic, &now), kAudioHardwareNotRunningError);
  EXPECT_EQ(hal_->destroy_io_proc_id(mic, proc), kAudioNoError);
}


// The buffer frame size asks the server for fragments of that size, and
// reads back what the server granted.
TEST_F(Fixture, TheBufferFrameSizeSetsTheFragmentsOfARunningStream) {
  ASSERT_NO_FATAL_FAILURE(serve([](const PulseServer&) {
    return std::string("load-module module-null-source source_name=Mic rate=48000 channels=1\n");
  }));
  const AudioObjectID mic = device_ids().at("Mic");
  const auto frame_size = address(kAudioDevicePropertyBufferFrameSize);
  std::uint32_t frames = 9600;
  EXPECT_EQ(hal_->set_property_data(mic, frame_size, 2, &frames), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(hal_->set_property_data(kPulseStreamIdBase, frame_size, sizeof frames, &frames),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(hal_->set_property_data(mic, address(kAudioObjectPropertyName), sizeof frames, &frames),
            kAudioHardwareUnknownPropertyError);

  Collector collected;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(hal_->create_io_proc_id(mic, &Collector::proc, &collected, &proc), kAudioNoError);
  EXPECT_FALSE(read<std::uint32_t>(*hal_, mic, kAudioDevicePropertyBufferFrameSize));
  ASSERT_EQ(hal_->device_start(mic, proc), kAudioNoError);
  EXPECT_EQ(read<std::uint32_t>(*hal_, mic, kAudioDevicePropertyBufferFrameSize), 480u);
  ASSERT_EQ(hal_->set_property_data(mic, frame_size, sizeof frames, &frames), kAudioNoError);
  EXPECT_EQ(read<std::uint32_t>(*hal_, mic, kAudioDevicePropertyBufferFrameSize), frames);
  // And the stream goes on.
  ASSERT_TRUE(collected.await_calls(collected.calls_so_far() + 1));
  EXPECT_EQ(hal_->destroy_io_proc_id(mic, proc), kAudioNoError);
}

// Counts level events: each one means captured samples reached the recording.
class LevelWatch final : public EventEmitter {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json&) override {
    if (event != "waveform-data") return;
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits for one more event than there were when called.
  bool await_next() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t seen = count_;
    return changed_.wait_for(lock, kPatience, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// The audio worker on the server: its device search and its recordings.
class PulseAudioWorker : public Fixture {
 protected:
  void spawn() {
    audio::AudioWorkerOptions options;
    options.hal = hal_;
    options.on_exit = [this] { exited_.set_value(); };
    service_.emplace(audio::spawn_audio_worker(std::move(options)).service);
    ASSERT_TRUE(service_->set_sink(levels_));
  }
  void TearDown() override {
    if (service_) {
      service_.reset();
      exited_.get_future().wait();
    }
  }

  LogCapture log_;
  std::shared_ptr<LevelWatch> levels_ = std::make_shared<LevelWatch>();
  std::optional<audio::AudioService> service_;
  std::promise<void> exited_;
};

TEST_F(PulseAudioWorker, TheMuteProbeSkipsASilentDefaultSourceForOneWithSound) {
  ASSERT_NO_FATAL_FAILURE(serve([](const PulseServer&) {
    return std::string(
        "load-module module-null-source source_name=Quiet description=Quiet\n"
        "load-module module-sine-source source_name=Tone rate=44100 frequency=440\n"
        "set-default-source Quiet\n");
  }));
  spawn();
  ASSERT_TRUE(service_->start_recording()) << "start";
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib::audio::macos_input",
                            "audio: Quiet está mudo, tentando outro microfone"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib::audio::macos_input",
                            "audio: usando Sine source at 440 Hz"));
  EXPECT_THAT(log_.await_line(spdlog::level::info, kTarget, "audio: stream aberto e capturando em "),
              HasSubstr("(44100 Hz)."));
  ASSERT_TRUE(levels_->await_next());
  EXPECT_FALSE(service_->stop_recording().empty());
}

TEST_F(PulseAudioWorker, ASourceTakenAwayMidRecordingEndsItAndTheNextStartChoosesAgain) {
  ASSERT_NO_FATAL_FAILURE(serve([](const PulseServer&) {
    return std::string(
        "load-module module-sine-source source_name=Plugged rate=48000 frequency=440\n"
        "load-module module-sine-source source_name=Spare rate=44100 frequency=880\n"
        "set-default-source Plugged\n");
  }));
  const auto modules = server_->pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  std::uint32_t plugged_module = 0;
  {
    std::istringstream lines(*modules);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("source_name=Plugged") != std::string::npos) plugged_module = std::stoul(line);
    }
  }
  ASSERT_NE(plugged_module, 0u);
  spawn();
  ASSERT_TRUE(service_->start_recording());
  ASSERT_TRUE(log_.contains(spdlog::level::info, "velquin_lib::audio::macos_input",
                            "audio: usando Sine source at 440 Hz"));
  ASSERT_TRUE(levels_->await_next());

  ASSERT_TRUE(server_->unload_module(plugged_module));
  EXPECT_THAT(log_.await_line(spdlog::level::err, kTarget, "audio: a captura de Sine source at 440 Hz terminou: "),
              ::testing::Not(::testing::EndsWith(": ")));
  // What came before the source went is kept.
  EXPECT_FALSE(service_->stop_recording().empty());
  EXPECT_TRUE(log_.contains(spdlog::level::err, kTarget,
                            "audio: o microfone foi desconectado durante a gravação; stream fechado"));

  // Well within the 3 s in which a stream is reused without a look at the
  // default device: the lost one must not be.
  ASSERT_TRUE(service_->start_recording());
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib::audio::macos_input",
                            "audio: usando Sine source at 880 Hz"));
  ASSERT_TRUE(levels_->await_next());
  EXPECT_FALSE(service_->stop_recording().empty());
}

// A server that stops answering (hung, its socket still open) while the
// worker records from it: each call waits for the server only as long as the
// application's connection allows, not for libpulse's own 30 s per request,
// so the main thread blocked on Stop or Start is not held up for a minute.
TEST_F(PulseAudioWorker, AServerThatStopsAnsweringHoldsUpStopAndStartOnlyBriefly) {
  // The wait the application connects with.
  constexpr auto kReplyWait = 2s;
  // Three times the longest a call may then take (two such waits), and well
  // within libpulse's 30 s.
  constexpr auto kAnswerWithin = 3 * 2 * kReplyWait;
  ASSERT_NO_FATAL_FAILURE(serve(
      [](const PulseServer&) {
        return std::string("load-module module-sine-source source_name=Tone rate=48000 frequency=440\n");
      },
      kReplyWait));
  spawn();
  ASSERT_TRUE(service_->start_recording());
  ASSERT_TRUE(levels_->await_next());

  server_->pause();
  // Waits for the worker's answer; a call still waiting once the bound has
  // passed is let go by resuming the server.
  auto answer_in_time = [&](auto call) {
    auto answer = std::async(std::launch::async, call);
    const bool in_time = answer.wait_for(kAnswerWithin) == std::future_status::ready;
    if (!in_time) server_->resume();
    auto value = answer.get();
    EXPECT_TRUE(in_time) << "the worker waited for the server beyond " << kAnswerWithin.count() << " s";
    return value;
  };
  // What was heard before the server hung is kept; the device no longer
  // counts as there.
  EXPECT_FALSE(answer_in_time([&] { return service_->stop_recording(); }).empty());
  EXPECT_TRUE(log_.contains(spdlog::level::err, kTarget,
                            "audio: o microfone foi desconectado durante a gravação; stream fechado"));
  const Result<void> started = answer_in_time([&] { return service_->start_recording(); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Nenhum microfone encontrado. Verifique o dispositivo de entrada padrão.");

  // The connection stays: once the server answers again, so does the microphone.
  server_->resume();
  ASSERT_TRUE(service_->start_recording());
  ASSERT_TRUE(levels_->await_next());
  EXPECT_FALSE(service_->stop_recording().empty());
}

// The sound server comes up after the application (an autostart at login),
// or restarts under it: the next warm-up or dictation start finds it again.
TEST_F(PulseAudioWorker, ASoundServerThatStartsLateOrRestartsIsFoundByTheNextSearch) {
  const std::string no_device = "Nenhum microfone encontrado. Verifique o dispositivo de entrada padrão.";
  velquin::testing::TempDir nowhere;
  velquin::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + (nowhere.path() / "native").string());
  auto started = PulseAudioHal::start(5s);
  ASSERT_TRUE(started) << started.error();
  ASSERT_NE(started->failure, "");
  hal_ = started->hal;
  spawn();
  ASSERT_TRUE(service_->warm_up());
  EXPECT_THAT(log_.await_line(spdlog::level::warn, kTarget, "audio: warm-up não abriu stream: "),
              HasSubstr(no_device));
  const Result<void> refused = service_->start_recording();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), no_device);

  server_.emplace("load-module module-sine-source source_name=Tone rate=48000 frequency=440\n");
  ASSERT_EQ(server_->failure(), "");
  ASSERT_TRUE(service_->warm_up());
  EXPECT_THAT(log_.await_line(spdlog::level::info, kTarget, "audio: warm-up stream pré-aberto em "),
              HasSubstr("(48000 Hz)."));
  EXPECT_THAT(log_.await_line(spdlog::level::info, kTarget, "audio: servidor de som "),
              HasSubstr(" em " + server_->address()));
  ASSERT_TRUE(service_->start_recording());
  ASSERT_TRUE(levels_->await_next());
  EXPECT_FALSE(service_->stop_recording().empty());

  server_->restart();
  ASSERT_EQ(server_->failure(), "");
  // The open stream ends with the server it belonged to.
  log_.await_line(spdlog::level::err, kTarget, "audio: a captura de Sine source at 440 Hz terminou: ");
  ASSERT_TRUE(service_->start_recording());
  ASSERT_TRUE(levels_->await_next());
  EXPECT_FALSE(service_->stop_recording().empty());
}

// Which layer the application gets.
TEST(DefaultAudioHal, IsTheSimulationWhenAskedElseTheSoundServerElseNoMicrophone) {
  velquin::testing::TempDir dir;
  velquin::testing::ScopedEnv env;
  LogCapture log;
  std::ofstream(dir.path() / "audio.json") << R"({"default": 7, "devices": [
      {"id": 7, "rate": 16000, "channels": 1, "format": "s16"}]})";

  {
    PulseServer server("load-module module-sine-source source_name=Tone\n");
    ASSERT_EQ(server.failure(), "");
    env.set("VELQUIN_SIM_AUDIO", (dir.path() / "audio.json").string());
    auto hal = default_audio_hal();
    ASSERT_TRUE(hal) << hal.error();
    EXPECT_EQ(read<AudioObjectID>(**hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 7u);
    EXPECT_TRUE(log.contains(spdlog::level::info, kTarget,
                             "audio: dispositivos simulados de " + (dir.path() / "audio.json").string()));

    env.unset("VELQUIN_SIM_AUDIO");
    hal = default_audio_hal();
    ASSERT_TRUE(hal) << hal.error();
    EXPECT_EQ(read_list(**hal, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 1u);
    EXPECT_THAT(log.await_line(spdlog::level::info, kTarget, "audio: servidor de som "),
                HasSubstr(" em " + server.address()));
  }

  env.set("PULSE_SERVER", "unix:" + (dir.path() / "no-server").string());
  auto hal = default_audio_hal();
  ASSERT_TRUE(hal) << hal.error();
  EXPECT_TRUE(read_list(**hal, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).empty());
  EXPECT_EQ(read<AudioObjectID>(**hal, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            kAudioObjectUnknown);
  EXPECT_THAT(log.await_line(spdlog::level::info, kTarget, "audio: nenhum servidor de som respondeu ("),
              HasSubstr("sem microfone"));
}

// A test that ends abruptly, as a sanitizer report ends it, leaves its server
// behind; the test runner reads the test's output until every holder closes
// it, so the server must hold none of it.
TEST(PulseServerProcess, HoldsNoneOfTheTestsOutput) {
  // Only the copies on the standard descriptors are inherited.
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  const int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(output[1], STDOUT_FILENO);
  dup2(output[1], STDERR_FILENO);
  std::optional<PulseServer> server;
  server.emplace("");
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  close(output[1]);
  ASSERT_EQ(server->failure(), "");
  // Every end this process wrote through is closed: the pipe is at its end
  // at once unless the server still holds one.
  pollfd ready{output[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 0), 1) << "the server holds the test's output";
  char byte = 0;
  EXPECT_EQ(::read(output[0], &byte, 1), 0);
  close(output[0]);
}

}  // namespace
}  // namespace velquin::platform
