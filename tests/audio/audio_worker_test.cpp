#include "audio/audio_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>

#include <spdlog/fmt/fmt.h>

#include "audio/pcm.h"
#include "audio_fixtures.h"
#include "log_capture.h"
#include "patience.h"

namespace velquin::audio {
namespace {

using namespace testing;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::SizeIs;
using velquin::testing::LogCapture;

constexpr const char* kTarget = "velquin_lib::audio";
constexpr std::uint32_t kBuiltIn = platform::kAudioDeviceTransportTypeBuiltIn;

class AudioWorker : public ::testing::Test {
 protected:
  void spawn(SimAudioTable t) {
    hal_ = std::make_shared<SimAudioHal>(std::move(t), SimAudioHal::Delivery::manual);
    driver_.emplace(*hal_, clock_);
    AudioWorkerOptions options;
    options.hal = hal_;
    options.clock = &clock_;
    options.on_exit = [this] { exited_.set_value(); };
    auto worker = spawn_audio_worker(std::move(options));
    service_.emplace(std::move(worker.service));
    recording_ = std::move(worker.is_recording);
  }

  void TearDown() override {
    if (service_) {
      service_.reset();
      exited_.get_future().wait();
    }
  }

  // Start, walking the device search through the probes of `devices`.
  Result<void> start(std::initializer_list<platform::AudioObjectID> devices) {
    auto answer = std::async(std::launch::async, [this] { return service_->start_recording(); });
    for (auto id : devices) driver_->probe(id, 2);
    return answer.get();
  }
  void warm_up(platform::AudioObjectID device) {
    ASSERT_TRUE(service_->warm_up());
    driver_->probe(device, 2);
    sync();
  }
  // Commands are handled in order: once this answers, everything sent
  // before it has been handled.
  void sync() { (void)service_->snapshot(); }
  bool logged(spdlog::level::level_enum level, const std::string& text) const {
    return log_.contains(level, kTarget, text);
  }

  LogCapture log_;
  FakeClock clock_;
  std::shared_ptr<SimAudioHal> hal_;
  std::optional<ProbeDriver> driver_;
  std::optional<AudioService> service_;
  std::shared_ptr<std::atomic<bool>> recording_;
  std::promise<void> exited_;
};

TEST_F(AudioWorker, StopWithoutStartAnswersNothing) {
  spawn(platform::silent_builtin_table());
  EXPECT_TRUE(service_->stop_recording().empty());
  EXPECT_TRUE(logged(spdlog::level::info, "audio: stop→0 amostras, pico 0.00000, em 0ns."));
}

TEST_F(AudioWorker, AWarmStreamServesTheNextRecording) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(0.25f))}));
  warm_up(41);
  EXPECT_TRUE(logged(spdlog::level::info, "audio: warm-up stream pré-aberto em 180ms (48000 Hz)."));
  const auto default_reads = hal_->calls("default_input");

  clock_.advance(2s);
  ASSERT_TRUE(service_->start_recording().ok());
  EXPECT_TRUE(recording_->load());
  EXPECT_EQ(hal_->calls("default_input"), default_reads);  // too soon to re-check
  EXPECT_EQ(hal_->calls("create_io_proc"), 1u);
  EXPECT_TRUE(logged(spdlog::level::info, "audio: stream reaproveitado, captura ativa em 0ns"));

  hal_->pump(41, 3);
  EXPECT_THAT(service_->snapshot(), SizeIs(512));
  EXPECT_TRUE(recording_->load());
  const auto samples = service_->stop_recording();
  EXPECT_FALSE(recording_->load());
  EXPECT_THAT(samples, SizeIs(512));
  EXPECT_THAT(samples, Each(FloatEq(0.25f)));
  EXPECT_TRUE(logged(spdlog::level::info, "audio: stop→1536 amostras, pico 0.25000, em 0ns."));
  // Captured after the stop: not kept for anyone.
  hal_->pump(41, 1);
  EXPECT_TRUE(service_->stop_recording().empty());
}

TEST_F(AudioWorker, ClosesTheStream90sAfterWarmUpOrStop) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(0.25f))}));
  warm_up(41);
  clock_.advance(60s);
  ASSERT_TRUE(service_->warm_up());  // finds the stream open: re-arms nothing
  clock_.advance(29s);
  sync();
  ASSERT_TRUE(service_->set_sink(std::make_shared<RecordingEmitter>()));
  sync();
  EXPECT_EQ(hal_->registered_procs(), 1u);
  clock_.await_waiters(1);
  clock_.advance(1s);
  hal_->await_calls("destroy_io_proc", 1);
  sync();
  EXPECT_EQ(hal_->registered_procs(), 0u);
  EXPECT_TRUE(logged(spdlog::level::info, "audio: stream fechado após 90 s de ociosidade"));

  // A recording opens it again; the idle window restarts at its Stop.
  ASSERT_TRUE(start({41}).ok());
  clock_.advance(300s);  // no idle close while recording
  sync();
  EXPECT_EQ(hal_->registered_procs(), 1u);
  (void)service_->stop_recording();
  clock_.advance(89s);
  sync();
  EXPECT_EQ(hal_->registered_procs(), 1u);
  clock_.advance(1s);
  hal_->await_calls("destroy_io_proc", 2);
}

TEST_F(AudioWorker, RechecksTheDefaultDeviceAtMostEvery3s) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(0.25f))}));
  warm_up(41);
  const auto reads = hal_->calls("default_input");
  clock_.advance(3s);
  ASSERT_TRUE(service_->start_recording().ok());
  EXPECT_EQ(hal_->calls("default_input"), reads + 1);
  (void)service_->stop_recording();
  clock_.advance(2999ms);  // measured from that re-check
  ASSERT_TRUE(service_->start_recording().ok());
  EXPECT_EQ(hal_->calls("default_input"), reads + 1);
  EXPECT_EQ(hal_->calls("create_io_proc"), 1u);
}

TEST_F(AudioWorker, ANewDefaultDeviceIsOpenedAtTheNextStart) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(0.25f)),
                   device(42, "Headset", kUsb, constant(0.25f), 44100)}));
  warm_up(41);
  hal_->set_default_input(42);
  clock_.advance(3s);
  ASSERT_TRUE(start({42}).ok());
  EXPECT_TRUE(logged(spdlog::level::info, "audio: dispositivo mudou; reabrindo stream (0ns)"));
  EXPECT_TRUE(logged(spdlog::level::info, "audio: stream aberto e capturando em 180ms (44100 Hz)."));
  EXPECT_EQ(hal_->registered_procs(), 1u);
  hal_->pump(42, 1);
  // With the two buffers of its probe.
  EXPECT_THAT(service_->stop_recording(), SizeIs(static_cast<std::size_t>(3 * 512 / 2.75625)));
}

TEST_F(AudioWorker, AStreamOnAnotherThanTheDefaultDeviceIsReopenedAfter3s) {
  spawn(table(41, {device(41, "Loopback", kVirtual, SimSource::silence()),
                   device(42, "Mic", kBuiltIn, constant(0.25f))}));
  ASSERT_TRUE(start({41, 42}).ok());
  (void)service_->stop_recording();
  clock_.advance(3s);
  ASSERT_TRUE(start({41, 42}).ok());
  EXPECT_EQ(hal_->calls("create_io_proc"), 4u);
  EXPECT_EQ(hal_->registered_procs(), 1u);
}

TEST_F(AudioWorker, AStartWhileRecordingKeepsOnlyTheNewRecording) {
  // 16 kHz devices, so the answer is the captured samples themselves.
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(0.25f), 16000),
                   device(42, "Headset", kUsb, constant(0.75f), 16000)}));
  ASSERT_TRUE(start({41}).ok());
  hal_->pump(41, 2);

  // Same stream.
  ASSERT_TRUE(service_->start_recording().ok());
  hal_->set_source(41, constant(0.5f));
  hal_->pump(41, 1);
  auto samples = service_->stop_recording();
  EXPECT_THAT(samples, SizeIs(512));
  EXPECT_THAT(samples, Each(0.5f));

  // A reopened stream: the old device's samples stay out; the new one's
  // begin with the two buffers of its probe.
  ASSERT_TRUE(start({}).ok());
  hal_->pump(41, 2);
  hal_->set_default_input(42);
  clock_.advance(3s);
  ASSERT_TRUE(start({42}).ok());
  EXPECT_TRUE(recording_->load());
  hal_->set_source(42, constant(0.125f));
  hal_->pump(42, 1);
  samples = service_->stop_recording();
  ASSERT_THAT(samples, SizeIs(3 * 512));
  EXPECT_THAT(std::vector<float>(samples.begin(), samples.begin() + 1024), Each(0.75f));
  EXPECT_THAT(std::vector<float>(samples.begin() + 1024, samples.end()), Each(0.125f));
}

// The user speaks from the press: what the chosen device captured while the
// search tried it opens the recording, and nothing of a device it left.
TEST_F(AudioWorker, ARecordingBeginsWithItsDevicesProbeAndNothingOfTheDevicesLeft) {
  spawn(table(41, {device(41, "Loopback", kVirtual, SimSource::silence(), 16000),
                   device(42, "Mic", kBuiltIn, constant(0.25f), 16000)}));
  ASSERT_TRUE(start({41, 42}).ok());
  hal_->pump(42, 1);
  const auto samples = service_->stop_recording();
  EXPECT_THAT(samples, SizeIs(3 * 512));
  EXPECT_THAT(samples, Each(0.25f));
}

// A stream waiting for the next recording is asked for long buffers, so it
// wakes the process seldom; a recording for short ones.
TEST_F(AudioWorker, AnIdleStreamAsksForLongBuffersAndARecordingForShortOnes) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(0.25f))}));
  warm_up(41);
  EXPECT_EQ(hal_->asked_buffer_frames(41), 9600u);
  ASSERT_TRUE(service_->start_recording().ok());
  EXPECT_EQ(hal_->asked_buffer_frames(41), 480u);
  (void)service_->stop_recording();
  sync();
  EXPECT_EQ(hal_->asked_buffer_frames(41), 9600u);
}

// What the device captured before the release but the sound server still
// holds belongs to the recording: Stop waits for it, and lets go of a
// stream that never brings it.
TEST_F(AudioWorker, StopTakesWhatTheDeviceCapturedBeforeTheRelease) {
  SimDevice mic = device(41, "Mic", kBuiltIn, constant(0.25f), 16000);
  mic.latency_frames = 2 * 512;
  spawn(table(41, {mic}));
  ASSERT_TRUE(start({41}).ok());
  hal_->pump(41, 1);
  auto stop = std::async(std::launch::async, [this] { return service_->stop_recording(); });
  ASSERT_TRUE(hal_->await_calls("current_time", 1, velquin::testing::patience()));
  hal_->pump(41, 2);
  EXPECT_THAT(stop.get(), SizeIs(5 * 512));

  ASSERT_TRUE(start({}).ok());
  hal_->pump(41, 1);
  stop = std::async(std::launch::async, [this] { return service_->stop_recording(); });
  clock_.await_waiters(1);
  clock_.advance(499ms);
  clock_.await_waiters(1);
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  clock_.advance(1ms);
  EXPECT_THAT(stop.get(), SizeIs(512));
  EXPECT_TRUE(logged(spdlog::level::warn, "audio: o microfone não entregou o fim da gravação em 500 ms"));
}

// A device that cannot tell its time has nothing to wait for: Stop takes what
// came at once and blames no microphone for it.
TEST_F(AudioWorker, StopOnADeviceThatCannotTellItsTimeTakesWhatCame) {
  SimDevice mic = device(41, "Mic", kBuiltIn, constant(0.25f), 16000);
  mic.latency_frames = 2 * 512;
  mic.failures["current_time"] = -1;
  spawn(table(41, {mic}));
  ASSERT_TRUE(start({41}).ok());
  hal_->pump(41, 1);
  auto stop = std::async(std::launch::async, [this] { return service_->stop_recording(); });
  ASSERT_EQ(stop.wait_for(velquin::testing::patience()), std::future_status::ready);
  EXPECT_THAT(stop.get(), SizeIs(3 * 512));
  EXPECT_FALSE(logged(spdlog::level::warn, "audio: o microfone não entregou o fim da gravação em 500 ms"));
}

TEST_F(AudioWorker, SnapshotsAndStopGiveTheRecordingAt16kHz) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, SimSource::tone(440, 0.5), 44100)}));
  ASSERT_TRUE(start({41}).ok());
  const SimSource source = SimSource::tone(440, 0.5);
  std::vector<float> raw;
  auto frames_until = [&](std::size_t end) {
    for (std::size_t f = raw.size(); f < end; ++f) raw.push_back(source.sample(f, 0, 44100));
  };
  // The recording begins with the 1024 frames of the probe.
  frames_until(1024);
  auto deliver = [&](std::size_t buffers) {
    hal_->pump(41, buffers);
    frames_until(raw.size() + buffers * 512);
  };
  deliver(5);
  EXPECT_EQ(service_->snapshot(), to_16k(raw, 44100));
  deliver(3);
  EXPECT_EQ(service_->snapshot(), to_16k(raw, 44100));
  deliver(1);
  EXPECT_EQ(service_->stop_recording(), to_16k(raw, 44100));
  EXPECT_TRUE(service_->snapshot().empty());
}

// Past the 100 s of 48 kHz that Start reserves, the recording keeps growing
// without moving; its snapshots and its Stop still give exactly what the
// resampling of one plain list of the same samples gives.
class LongRecording : public AudioWorker, public ::testing::WithParamInterface<double> {};

// Equality of two long lists, naming the first difference instead of
// printing millions of samples.
::testing::AssertionResult same_samples(const std::vector<float>& got, const std::vector<float>& wanted) {
  if (got.size() != wanted.size()) {
    return ::testing::AssertionFailure() << got.size() << " samples, wanted " << wanted.size();
  }
  const auto at = std::mismatch(got.begin(), got.end(), wanted.begin()).first;
  if (at == got.end()) return ::testing::AssertionSuccess();
  const auto index = at - got.begin();
  return ::testing::AssertionFailure() << "sample " << index << " is " << *at << ", wanted " << wanted[index];
}

TEST_P(LongRecording, AnswersAsForOnePlainListOfItsSamples) {
  const double rate = GetParam();
  constexpr std::uint32_t kFrames = 4000;  // not a power of two: appends straddle the store's blocks
  constexpr std::size_t kReserved = 4'800'000;
  SimDevice mic = device(41, "Mic", kBuiltIn, SimSource::tone(440, 0.5), rate);
  mic.buffer_frames = kFrames;
  spawn(table(41, {mic}));
  ASSERT_TRUE(start({41}).ok());

  const auto to_rate = static_cast<std::uint32_t>(rate);
  std::vector<float> raw;
  auto frames_until = [&](std::size_t end) {
    for (std::size_t f = raw.size(); f < end; ++f) raw.push_back(mic.source.sample(f, 0, rate));
  };
  // The recording begins with the probe's two buffers.
  frames_until(2 * kFrames);
  auto deliver = [&](std::size_t buffers) {
    hal_->pump(41, buffers);
    frames_until(raw.size() + buffers * kFrames);
  };
  // A snapshot early on, one just short of the reserved room, one just past
  // it, and one well beyond; then the Stop.
  for (std::size_t buffers : {std::size_t{1}, kReserved / kFrames - 4, std::size_t{2}, std::size_t{20}}) {
    deliver(buffers);
    SCOPED_TRACE(::testing::Message() << raw.size() << " samples");
    ASSERT_TRUE(same_samples(service_->snapshot(), to_16k(raw, to_rate)));
  }
  deliver(3);
  ASSERT_GT(raw.size(), kReserved);
  EXPECT_TRUE(same_samples(service_->stop_recording(), to_16k(raw, to_rate)));
  float peak = 0;
  for (float sample : raw) peak = std::max(peak, std::abs(sample));
  EXPECT_TRUE(logged(spdlog::level::info,
                     fmt::format("audio: stop→{} amostras, pico {:.5f}, em 0ns.", raw.size(), peak)));
}

// Block means, the plain copy and the interpolating path.
INSTANTIATE_TEST_SUITE_P(Rates, LongRecording, ::testing::Values(48000.0, 16000.0, 44100.0));

// A snapshot asked for its last samples answers those of the whole
// recording's resampling, and the whole recording when it is shorter; Stop
// answers the whole recording, with or without snapshots taken on the way.
TEST_F(AudioWorker, SnapshotsAnswerTheLastSamplesAskedForAndStopOneExactList) {
  for (double rate : {48000.0, 44100.0, 16000.0}) {
    for (bool snapshots : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rate << (snapshots ? " with snapshots" : " without"));
      const auto to_rate = static_cast<std::uint32_t>(rate);
      const SimSource source = SimSource::tone(440, 0.5);
      spawn(table(41, {device(41, "Mic", kBuiltIn, source, rate)}));
      ASSERT_TRUE(start({41}).ok());
      std::vector<float> raw;
      std::size_t delivered = 0;
      auto deliver = [&](std::size_t buffers) {
        hal_->pump(41, buffers);
        delivered += buffers;
        // The recording begins with the 1024 frames of the probe.
        while (raw.size() < 1024 + delivered * 512) raw.push_back(source.sample(raw.size(), 0, rate));
      };
      deliver(37);
      if (snapshots) {
        const std::vector<float> whole = to_16k(raw, to_rate);
        for (std::size_t latest : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, whole.size(),
                                   whole.size() + 7, kWholeRecording}) {
          SCOPED_TRACE(latest);
          const std::size_t kept = std::min(latest, whole.size());
          EXPECT_TRUE(same_samples(service_->snapshot(latest),
              std::vector<float>(whole.end() - static_cast<std::ptrdiff_t>(kept), whole.end())));
        }
        deliver(3);
        EXPECT_TRUE(same_samples(service_->snapshot(), to_16k(raw, to_rate)));
        deliver(11);
      }
      EXPECT_TRUE(same_samples(service_->stop_recording(), to_16k(raw, to_rate)));
      service_.reset();
      exited_.get_future().wait();
      exited_ = {};
    }
  }
}

TEST_F(AudioWorker, LevelsReachTheApplicationOnceItIsHandedOver) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(1.0f))}));
  auto app = std::make_shared<RecordingEmitter>();
  ASSERT_TRUE(start({41}).ok());
  hal_->pump(41, 1);
  sync();
  EXPECT_TRUE(app->events().empty());
  ASSERT_TRUE(service_->set_sink(app));
  sync();
  clock_.advance(50ms);
  hal_->pump(41, 2);  // the second buffer falls in the same 50 ms
  EXPECT_THAT(app->events(), ElementsAre("waveform-data [0.64,0.76,0.88,1.0,0.88,0.76,0.64]"));
}

TEST_F(AudioWorker, AFailedOpeningIsReportedAndTriedAgainNextTime) {
  spawn(table(0, {}));
  const char* no_device = "Nenhum microfone encontrado. Verifique o dispositivo de entrada padrão.";
  auto answer = service_->start_recording();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), no_device);
  EXPECT_FALSE(recording_->load());
  EXPECT_TRUE(logged(spdlog::level::err, std::string("audio: falha ao abrir microfone: ") + no_device));
  EXPECT_FALSE(service_->start_recording().ok());
  EXPECT_EQ(hal_->calls("default_input"), 2u);  // each Start searched again
  ASSERT_TRUE(service_->warm_up());
  sync();
  EXPECT_TRUE(logged(spdlog::level::warn, std::string("audio: warm-up não abriu stream: ") + no_device));
}

TEST_F(AudioWorker, DroppingEveryServiceEndsTheWorkerAndClosesTheStream) {
  spawn(table(41, {device(41, "Mic", kBuiltIn, constant(0.25f))}));
  warm_up(41);
  std::optional<AudioService> copy = *service_;
  service_.reset();
  EXPECT_TRUE(copy->start_recording().ok());  // the copy still reaches it
  EXPECT_EQ(hal_->registered_procs(), 1u);
  copy.reset();
  exited_.get_future().wait();
  EXPECT_EQ(hal_->registered_procs(), 0u);
}

TEST(AudioServiceChannel, AGoneWorkerGivesTheSendersTheirFallbacks) {
  auto channel = AudioChannel::make();
  AudioService service = channel.service;
  { AudioReceiver gone = std::move(channel.receiver); }
  auto answer = service.start_recording();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Erro ao enviar comando de gravação: sending on a closed channel");
  EXPECT_TRUE(service.stop_recording().empty());
  EXPECT_TRUE(service.snapshot().empty());
  EXPECT_FALSE(service.warm_up());
  EXPECT_FALSE(service.set_sink(nullptr));
}

TEST(AudioServiceChannel, CommandsLeftQueuedAreDroppedUnanswered) {
  auto channel = AudioChannel::make();
  std::promise<Result<void>> reply;
  auto answer = reply.get_future();
  ASSERT_TRUE(channel.service.send(AudioCommand{AudioCommand::Start{std::move(reply)}}).ok());
  { AudioReceiver gone = std::move(channel.receiver); }
  EXPECT_THROW(static_cast<void>(answer.get()), std::future_error);
}

}  // namespace
}  // namespace velquin::audio
