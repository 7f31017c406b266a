/*
 * Exercises the choice of a microphone and the procedure that takes in its buffers, on a simulated
 * audio layer with a fake clock. Most searches run on a second thread, because they wait for
 * buffers that the test thread hands out device by device, in the order the search tries them. The
 * returned stream, the log and the count of registered procedures then show what was kept. The
 * procedure tests call io_proc directly and read its effects in the shared state and the context.
 * The last tests go from a simulated device's bytes to the capture buffer.
 */
#include "audio/input_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "audio_fixtures.h"
#include "log_capture.h"
#include "patience.h"

namespace velquin::audio {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using velquin::testing::LogCapture;

constexpr const char* kInputTarget = "velquin_lib::audio::macos_input";
constexpr const char* kNoDevice = "Nenhum microfone encontrado. Verifique o dispositivo de entrada padrão.";
constexpr const char* kCannotOpen = "Não consegui abrir o microfone. Verifique o dispositivo de entrada.";

// Manual delivery means that no buffer arrives unless the test asks for it, so each step of the
// search is under the test's control.
class DeviceSearch : public ::testing::Test {
 protected:
  // May be called again within a test: device layer, driver and shared state are replaced, while
  // the log goes on collecting. The driver comes after the device layer because it is built on it.
  void use(SimAudioTable t) {
    hal_ = std::make_shared<SimAudioHal>(std::move(t), SimAudioHal::Delivery::manual);
    driver_.emplace(*hal_, clock_);
    shared_ = make_shared_state(clock_);
  }
  // The task reads hal_ and shared_ through this on its own thread, so its result must be taken
  // before use() replaces them.
  std::future<Result<InputStream>> open_async() {
    return std::async(std::launch::async, [this] { return open_input_stream(hal_, shared_, Trial::dropped); });
  }
  // The "audio: ..." info lines of the search, in order.
  std::vector<std::string> info_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : log_.lines()) {
      // rfind with position 0 matches only at the start of the text, so this drops the lines that
      // begin with "audio: IOProc" and leaves those about the choice of device.
      if (line.target == kInputTarget && line.level == spdlog::level::info &&
          line.text.rfind("audio: IOProc", 0) != 0) {
        lines.push_back(line.text);
      }
    }
    return lines;
  }

  LogCapture log_;
  FakeClock clock_;
  std::shared_ptr<SimAudioHal> hal_;
  // Built on hal_ and clock_, and declared after both so that it is destroyed before them.
  std::optional<ProbeDriver> driver_;
  CaptureShared shared_;
};

TEST_F(DeviceSearch, SkipsAMuteDefaultForABuiltInMicrophoneWithSound) {
  use(table(7, {device(7, "Loopback", kVirtual, SimSource::silence()),
                device(9, "Built-in Microphone", platform::kAudioDeviceTransportTypeBuiltIn,
                       SimSource::tone(440, 0.5), 44100)}));
  auto opening = open_async();
  // The probes must follow the order of the search: the default device 7 gets its two silent
  // buffers first, and only then is device 9 opened and given sound.
  driver_->probe(7, 2);
  driver_->probe(9, 2);
  auto stream = opening.get();
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(stream->device_key(), "hal:9");
  EXPECT_EQ(stream->rate(), 44100u);
  EXPECT_THAT(info_lines(), ElementsAre("audio: Loopback está mudo, tentando outro microfone",
                                        "audio: usando Built-in Microphone"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, kInputTarget,
                            "audio: IOProc 44100 Hz, 1 ch, sem troca de taxa (Built-in Microphone)"));
  EXPECT_EQ(hal_->registered_procs(), 1u);  // the mute one was closed
  // The device names read for the log lines are strings the reader must release; none may be left.
  EXPECT_EQ(hal_->live_strings(), 0u);
}

// Device 4 comes first as the default although it is last in the table, then the other built-in
// one, 3, then 2 and 5 in table order.
TEST_F(DeviceSearch, OrdersDefaultFirstThenBuiltInThenTheRest) {
  const auto silent = SimSource::silence();
  use(table(4, {device(2, "usb A", kUsb, silent), device(3, "bltn B", platform::kAudioDeviceTransportTypeBuiltIn, silent),
                device(5, "usb C", kUsb, silent), device(4, "bltn D", platform::kAudioDeviceTransportTypeBuiltIn, silent)}));
  auto opening = open_async();
  for (platform::AudioObjectID id : {4, 3, 2, 5}) driver_->probe(id, 2);
  // Once all four have proved mute, the search goes back to the default device, which is not
  // probed a second time.
  driver_->reopen();
  auto stream = opening.get();
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(stream->device_key(), "hal:4");
  EXPECT_THAT(info_lines(), ElementsAre("audio: bltn D está mudo, tentando outro microfone",
                                        "audio: bltn B está mudo, tentando outro microfone",
                                        "audio: usb A está mudo, tentando outro microfone",
                                        "audio: usb C está mudo, tentando outro microfone",
                                        "audio: nenhum microfone com sinal; ficando em bltn D"));
}

TEST_F(DeviceSearch, ADeviceWithFewFramesIsTakenWithoutJudgingItsSignal) {
  SimDevice quiet = device(6, "Slow", kUsb, SimSource::silence());
  // No frame ever arrives, so there is nothing to judge as mute: the device is taken even though
  // the next one has sound.
  quiet.never_calls_back = true;
  use(table(6, {quiet, device(8, "Loud", kUsb, SimSource::tone(300, 0.5))}));
  auto opening = open_async();
  driver_->probe(6, 0);
  auto stream = opening.get();
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->device_key(), "hal:6");

  // 511 frames are still too few to judge.
  SimDevice short_buffers = device(6, "Short", kUsb, SimSource::silence());
  // Together with the single buffer of the probe below this makes 511 frames in total; a second
  // buffer would bring it to 1022.
  short_buffers.buffer_frames = 511;
  use(table(6, {short_buffers}));
  opening = open_async();
  driver_->probe(6, 1);
  EXPECT_TRUE(opening.get().ok());
  // Both lines are here because the second use() kept the log of the first search.
  EXPECT_THAT(info_lines(), ElementsAre("audio: usando Slow", "audio: usando Short"));
}

// Being the default does not help device 3, nor being built in device 5: the stream count is
// checked before either matters, so only device 9 is ever probed.
TEST_F(DeviceSearch, DevicesWithoutExactlyOneInputStreamAreNeverOffered) {
  SimDevice interface = device(3, "Two-stream interface", kUsb, SimSource::tone(440, 0.5));
  interface.input_streams = 2;
  SimDevice output_only = device(5, "Speakers", platform::kAudioDeviceTransportTypeBuiltIn, SimSource::silence());
  output_only.input_streams = 0;
  use(table(3, {interface, output_only, device(9, "Mic", kUsb, SimSource::silence())}));
  auto opening = open_async();
  driver_->probe(9, 2);
  // The only candidate is mute and not the default: nothing is kept.
  auto stream = opening.get();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), kCannotOpen);
  EXPECT_TRUE(log_.contains(spdlog::level::err, kInputTarget, "audio: falha ao abrir microfone: nenhum formato aceito"));
  EXPECT_EQ(hal_->registered_procs(), 0u);
  // Reading the format directly gives the reason, with the number of streams found.
  EXPECT_EQ(stream_format(*hal_, 3).error(), "dispositivo 3 tem 2 streams de entrada");
}

TEST_F(DeviceSearch, RefusesFormatsTheCaptureCannotDecode) {
  using platform::kAudioFormatFlagIsBigEndian;
  using platform::kAudioFormatFlagIsFloat;
  using platform::kAudioFormatFlagIsNonInterleaved;
  using platform::kAudioFormatFlagIsPacked;
  using platform::kAudioFormatFlagIsSignedInteger;
  struct Case {
    const char* what;
    // With interleaved samples bytes_per_frame covers all channels, so stereo in 3-byte samples
    // has 6. Without interleaving it covers one channel, so stereo float has 4 rather than 8.
    std::uint32_t flags, bits, bytes_per_frame, channels;
    bool accepted;
  };
  const std::uint32_t sint = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  const std::uint32_t flt = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  const Case cases[] = {
      {"s24 in 3 bytes", sint, 24, 6, 2, true},
      {"s24 in 4 bytes", sint, 24, 8, 2, false},
      {"non-interleaved stereo float", flt | kAudioFormatFlagIsNonInterleaved, 32, 4, 2, true},
      {"interleaved stereo float", flt, 32, 8, 2, true},
      {"s16", sint, 16, 2, 1, true},
      {"s32", sint, 32, 4, 1, true},
      {"unsigned 16-bit", kAudioFormatFlagIsPacked, 16, 2, 1, false},
      {"unpacked signed 16-bit", kAudioFormatFlagIsSignedInteger, 16, 2, 1, false},
      {"64-bit float", flt, 64, 8, 1, false},
      {"8-bit", sint, 8, 1, 1, false},
      {"big-endian s16", sint | kAudioFormatFlagIsBigEndian, 16, 2, 1, false},
      {"frame not a whole number of samples", sint, 16, 5, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimDevice d = device(12, "Odd", kUsb, SimSource::tone(440, 0.5));
    platform::AudioStreamBasicDescription format = platform::sim_stream_format(d);
    format.mFormatFlags = c.flags;
    format.mBitsPerChannel = c.bits;
    format.mBytesPerFrame = format.mBytesPerPacket = c.bytes_per_frame;
    format.mChannelsPerFrame = c.channels;
    d.reported_format = format;
    // The warning reads the same in every case, so each needs a fresh capture: a line left by an
    // earlier refusal would otherwise count for a later case.
    LogCapture log;
    use(table(12, {d}));
    auto opening = open_async();
    // A refused format is dropped before the device is opened, so there is no probe to feed.
    if (c.accepted) driver_->probe(12, 2);
    auto stream = opening.get();
    EXPECT_EQ(stream.ok(), c.accepted);
    EXPECT_EQ(log.contains(spdlog::level::warn, kInputTarget, "audio: dispositivo 12 com formato não suportado"),
              !c.accepted);
    if (!c.accepted) {
      // The only device was ruled out by its format, which leaves no candidate. That is reported
      // as no microphone found, not as one that failed to open.
      EXPECT_EQ(stream.error(), kNoDevice);
    }
  }
}

TEST_F(DeviceSearch, FailedOpeningsMoveOnAndReportTheLastError) {
  SimDevice refuses_start = device(3, "A", platform::kAudioDeviceTransportTypeBuiltIn, SimSource::tone(440, 0.5));
  // The failures map gives the status a named call returns in place of its normal work.
  refuses_start.failures["start"] = -50;
  SimDevice no_proc = device(4, "B", kUsb, SimSource::tone(440, 0.5));
  no_proc.failures["create_io_proc"] = 0;  // succeeds without a procedure
  SimDevice unreadable = device(5, "C", kUsb, SimSource::tone(440, 0.5));
  unreadable.failures["format"] = 1852797029;
  use(table(3, {refuses_start, no_proc, unreadable}));
  // No probe is driven here, since none of the three devices gets as far as running.
  auto opening = open_async();
  auto stream = opening.get();
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), kCannotOpen);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, kInputTarget, "audio: 3 não abriu (AudioDeviceStart -50)"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, kInputTarget, "audio: 4 não abriu (AudioDeviceCreateIOProcID 0)"));
  // The error reported is that of device 4, the last one whose opening was tried. Device 5 comes
  // later in the table, but its unreadable format kept it from becoming a candidate.
  EXPECT_TRUE(log_.contains(spdlog::level::err, kInputTarget, "audio: falha ao abrir microfone: AudioDeviceCreateIOProcID 0"));
  EXPECT_EQ(hal_->registered_procs(), 0u);  // the refused start destroyed its procedure
  EXPECT_EQ(stream_format(*hal_, 5).error(), "formato virtual 1852797029");

  // Then one that works after a refused one.
  use(table(3, {refuses_start, device(8, "D", kUsb, SimSource::tone(440, 0.5))}));
  // The refused device must leave the search able to go on: device 8 is opened next and passes its
  // probe.
  opening = open_async();
  driver_->refused();
  driver_->probe(8, 2);
  ASSERT_TRUE(opening.get().ok());
}

TEST_F(DeviceSearch, NoDeviceAtAllFailsWithoutALogLine) {
  use(table(0, {}));
  // Called on the test thread, because without a candidate the search has no buffers to wait for.
  auto stream = open_input_stream(hal_, shared_, Trial::dropped);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), kNoDevice);
  // This failure is told only through the returned error; the search itself must stay silent in
  // the log.
  for (const auto& line : log_.lines()) EXPECT_NE(line.target, kInputTarget) << line.text;

  // A failed read of the device list counts as no device too.
  SimAudioTable t = table(9, {device(9, "Mic", kUsb, SimSource::silence())});
  t.failures["devices"] = -1;
  use(t);
  EXPECT_EQ(open_input_stream(hal_, shared_, Trial::dropped).error(), kNoDevice);
}

TEST_F(DeviceSearch, NonLinearPcmIsRefusedByTheFormatRead) {
  SimDevice d = device(9, "Mic", kUsb, SimSource::silence());
  d.reported_format = platform::sim_stream_format(d);
  // The rest of the description stays that of a valid stream, so only the format ID can cause the
  // refusal.
  d.reported_format->mFormatID = platform::four_char_code("aac ");
  use(table(9, {d}));
  EXPECT_EQ(stream_format(*hal_, 9).error(), "stream de entrada não é PCM linear");
}

// The fallback covers a failed read, a null string, a name of 300 characters, broken UTF-8 and an
// id that is not in the table. An empty name is a successful read and stays empty.
TEST(DeviceName, FallsBackToTheIdWhenTheNameCannotBeRead) {
  SimDevice failing = device(21, "x", kUsb, SimSource::silence());
  failing.failures["name"] = -1;
  SimDevice null_name = device(22, "", kUsb, SimSource::silence());
  null_name.name.reset();
  SimDevice too_long = device(23, std::string(300, 'a'), kUsb, SimSource::silence());
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. Device 26 has the
  // same lead byte properly followed by 0xA9.
  SimDevice bad_utf8 = device(24, "Mic \xC3\x28", kUsb, SimSource::silence());
  SimDevice empty = device(25, "", kUsb, SimSource::silence());
  SimDevice accented = device(26, "Microfone embutido \xC3\xA9", kUsb, SimSource::silence());
  SimAudioHal hal(table(0, {failing, null_name, too_long, bad_utf8, empty, accented}), SimAudioHal::Delivery::manual);
  EXPECT_EQ(device_name(hal, 21), "microfone 21");
  EXPECT_EQ(device_name(hal, 22), "microfone 22");
  EXPECT_EQ(device_name(hal, 23), "microfone 23");
  EXPECT_EQ(device_name(hal, 24), "microfone 24");
  EXPECT_EQ(device_name(hal, 25), "");
  EXPECT_EQ(device_name(hal, 26), "Microfone embutido \xC3\xA9");
  EXPECT_EQ(device_name(hal, 99), "microfone 99");
  // The strings must be released on the fallback paths as well.
  EXPECT_EQ(hal.live_strings(), 0u);
}

// --- the I/O procedure ---

class IoProc : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so clock_ must stay above shared_.
  // The emitter already exists when the constructor's body hands it over.
  IoProc() : shared_(make_shared_state(clock_)) {
    context_.shared = shared_;
    // Has to agree with what call() builds: one channel of 32-bit float samples.
    context_.layout = {4, 32, true, false, true, false};
    context_.format.rate = 48000;
    *shared_.sink->lock() = emitter_;
  }
  // Hands io_proc one mono buffer, its size given in bytes. The buffer only points at the caller's
  // samples, and the list at a local, so both hold just for the length of the call.
  void call(const std::vector<float>& samples) {
    const platform::AudioBuffer buffer{1, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
    const platform::AudioBufferList list{1, &buffer};
    EXPECT_EQ(io_proc(1, nullptr, &list, nullptr, nullptr, nullptr, &context_), 0);
  }
  std::vector<float> captured() { return captured_samples(shared_); }

  FakeClock clock_;
  CaptureShared shared_;
  IoProcContext context_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
};

TEST_F(IoProc, WithoutARecordingOnlyTheProbeCountersMove) {
  call({0, 0, 0});
  EXPECT_EQ(context_.frames_seen.load(), 3u);
  EXPECT_FALSE(context_.signal_seen.load());
  // Moves past the 50 ms between levels, so the absence of events below is due to the missing
  // recording and not to the clock.
  clock_.advance(100ms);
  // One sample of 2e-6 is enough to count as signal, and the frames add up across calls: 3 + 2 =
  // 5.
  call({0, 2e-6f});
  EXPECT_EQ(context_.frames_seen.load(), 5u);
  EXPECT_TRUE(context_.signal_seen.load());
  call({0});
  EXPECT_TRUE(context_.signal_seen.load());  // it stays set
  EXPECT_TRUE(captured().empty());
  EXPECT_TRUE(emitter_->events().empty());
}

// Levels go out at 50 ms and at 100 ms. The call at 99 ms is only 49 ms after the last one and
// sends nothing.
TEST_F(IoProc, EmitsLevelsAtMostEvery50Ms) {
  shared_.recording->store(true);
  call({0.0f, 0.0f});  // 0 ms since the base: too early
  clock_.advance(50ms);
  call({1.0f, 1.0f});
  clock_.advance(49ms);
  call({0.0f});
  clock_.advance(1ms);
  call({0.0f, 0.0f});
  EXPECT_THAT(emitter_->events(), ElementsAre("waveform-data [0.64,0.76,0.88,1.0,0.88,0.76,0.64]",
                                              "waveform-data [0.08,0.08,0.08,0.08,0.08,0.08,0.08]"));
  // All four calls are stored, 2 + 2 + 1 + 2 samples, whether or not they sent a level.
  EXPECT_EQ(captured().size(), 7u);
  // The time moves only when a level is sent; had the call at 99 ms moved it, the one at 100 ms
  // would have been too early.
  EXPECT_EQ(shared_.last_emit_ms->load(), 100u);
}

TEST_F(IoProc, AppendsBeforeTheApplicationIsHandedOverButSendsNothing) {
  *shared_.sink->lock() = nullptr;
  shared_.recording->store(true);
  // Long past the 50 ms interval, so only the missing application can hold the level back.
  clock_.advance(1s);
  call({0.5f, 0.25f});
  EXPECT_THAT(captured(), ElementsAre(0.5f, 0.25f));
  EXPECT_TRUE(emitter_->events().empty());
}

// Past the room reserved at Start a long recording keeps growing, one
// hardware buffer at a time, on the I/O thread and under the buffer's lock:
// moving what it holds would stall capture for a copy of minutes of audio.
TEST_F(IoProc, AppendingPastTheReservedRoomNeverMovesTheSamplesStored) {
  constexpr std::size_t kFrames = 4000;
  // Room for two of the 64 appends; the other 62 go beyond it.
  shared_.buffer->lock()->reserve(2 * kFrames);
  shared_.recording->store(true);
  std::vector<float> chunk(kFrames);
  std::vector<const float*> places;
  std::vector<float> sent;
  for (std::size_t n = 0; n < 64; ++n) {
    // Each sample has its own value, so one lost, repeated or out of order shows in the final
    // comparison.
    for (std::size_t i = 0; i < kFrames; ++i) chunk[i] = static_cast<float>(n * kFrames + i) * 1e-7f;
    call(chunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    // Held to the end of this pass and released before the next call(), which needs the same lock
    // to append.
    auto buffer = shared_.buffer->lock();
    ASSERT_EQ(buffer->size(), sent.size());
    // A range of one sample yields one span, whose data pointer is the address of the first sample
    // of append n. Every later pass checks that it has not changed.
    places.push_back(buffer->spans(n * kFrames, n * kFrames + 1).front().data());
    for (std::size_t earlier = 0; earlier < n; ++earlier) {
      ASSERT_EQ(buffer->spans(earlier * kFrames, earlier * kFrames + 1).front().data(), places[earlier])
          << "buffer " << earlier << " moved at append " << n;
    }
  }
  EXPECT_EQ(captured(), sent);
}

// The worker resamples a recording block by block as it fills: every append
// that completes a store block wakes it, and no other append does.
TEST_F(IoProc, EachAppendThatFillsAStoreBlockWakesTheWorker) {
  std::size_t wakes = 0;
  shared_.filled = std::make_shared<FilledBlocks>([&wakes] { ++wakes; });
  // The context holds its own copy of the shared state, taken in the constructor, so it would not
  // see the new counter without this assignment.
  context_.shared = shared_;
  struct Case {
    std::size_t frames;
    std::size_t calls;
    bool recording;
    // The number of wakes expected, compared with the outer counter that the callback raises.
    std::size_t wakes;
  };
  constexpr std::size_t kBlock = SampleStore::kBlockSamples;
  for (const Case& c : {Case{4000, 9, true, 2},          // 36,000 samples fill two blocks
                        Case{kBlock, 3, true, 3},        // each call ends exactly on a block's end
                        Case{kBlock - 1, 1, true, 0},    // one sample short
                        Case{3 * kBlock, 1, true, 1},    // one append over several blocks wakes once
                        Case{4000, 9, false, 0}}) {      // nothing appended, nothing to resample
    SCOPED_TRACE(::testing::Message() << c.calls << " calls of " << c.frames << (c.recording ? "" : ", idle"));
    // Each case must start at the beginning of a block, or samples left by the one before would
    // shift where the blocks fill.
    shared_.buffer->lock()->clear();
    shared_.recording->store(c.recording);
    wakes = 0;
    for (std::size_t n = 0; n < c.calls; ++n) call(std::vector<float>(c.frames, 0.1f));
    EXPECT_EQ(wakes, c.wakes);
  }
  // The count runs on over all cases and is not reset with the buffer: 2 + 3 + 0 + 1 + 0.
  EXPECT_EQ(shared_.filled->count(), 6u);
}

// A call that read the flag just before a Stop took the buffer must not put
// its samples into the buffer left behind: the next snapshot would answer
// them as the start of a recording nobody has begun.
TEST_F(IoProc, ACallThatReadTheFlagBeforeAStopAppendsNothingAfterIt) {
  // Large, so the call spends its time past its first read of the flag.
  const std::vector<float> samples(1 << 20, 0.25f);
  const auto patience = velquin::testing::patience();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    shared_.recording->store(true);
    // Back to zero so that the wait below sees this round's call and not the last one's.
    context_.frames_seen.store(0);
    // Declared outside the block that holds the lock. The call can finish only once that lock is
    // released, and the future of std::async waits for its task when destroyed, so even a failed
    // assertion must let go of the lock first.
    std::future<void> running;
    {
      // Taken before the call starts, so the call cannot append before the flag is cleared and the
      // buffer replaced.
      auto buffer = shared_.buffer->lock();
      running = std::async(std::launch::async, [&] { call(samples); });
      // The counters move just before the flag is read.
      const auto deadline = std::chrono::steady_clock::now() + patience;
      while (context_.frames_seen.load() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the call never ran";
        std::this_thread::yield();
      }
      // What Stop does, while the call waits for the lock.
      shared_.recording->store(false, std::memory_order_release);
      *buffer = SampleStore{};
    }
    running.get();
    ASSERT_TRUE(captured().empty());
  }
}

TEST_F(IoProc, MissingInputOrContextIsIgnored) {
  // Three cases in turn: no list at all, a list of zero buffers, and a valid list without a
  // context. Each must return 0 without touching memory that is not there.
  EXPECT_EQ(io_proc(1, nullptr, nullptr, nullptr, nullptr, nullptr, &context_), 0);
  const platform::AudioBufferList empty{0, nullptr};
  EXPECT_EQ(io_proc(1, nullptr, &empty, nullptr, nullptr, nullptr, &context_), 0);
  const float one = 1;
  const platform::AudioBuffer buffer{1, 4, &one};
  const platform::AudioBufferList list{1, &buffer};
  EXPECT_EQ(io_proc(1, nullptr, &list, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(context_.frames_seen.load(), 0u);
}

// Every sample format and layout, from the simulated device's bytes to the
// capture buffer.
TEST(SimulatedCapture, EachFormatAndLayoutGivesTheMeanOfItsChannels) {
  struct Case {
    SimSampleFormat format;
    // One step of the integer format for 16 and 24 bits, 1/2^15 and 1/2^23. For 32 bits the
    // precision of float is the limit, as it is for f32.
    float tolerance;
  };
  const Case formats[] = {{SimSampleFormat::f32, 1e-7f},
                          {SimSampleFormat::s16, 1.0f / 32768},
                          {SimSampleFormat::s24, 1.0f / 8388608},
                          {SimSampleFormat::s32, 1e-7f}};
  for (const Case& c : formats) {
    for (bool interleaved : {true, false}) {
      for (std::uint32_t channels : {1u, 2u, 8u}) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.format) << " interleaved=" << interleaved
                                          << " channels=" << channels);
        SimDevice d = device(5, "Mic", kUsb, SimSource::tone(1000, 0.6), 48000);
        d.format = c.format;
        d.interleaved = interleaved;
        d.channels = channels;
        d.buffer_frames = 256;
        auto hal = std::make_shared<SimAudioHal>(table(5, {d}), SimAudioHal::Delivery::manual);
        FakeClock clock;
        CaptureShared shared = make_shared_state(clock);
        // Set before the device is opened, so the samples of the very first buffer are stored.
        shared.recording->store(true);
        auto stream = open_device(hal, 5, shared);
        ASSERT_TRUE(stream.ok()) << stream.error();
        EXPECT_EQ(hal->pump(5, 2), 1u * 2);
        const auto captured = captured_samples(shared);
        // Two buffers of 256 frames give 512 samples whatever the number of channels, since each
        // frame is reduced to one.
        ASSERT_EQ(captured.size(), 512u);
        for (std::size_t f = 0; f < captured.size(); ++f) {
          // Comparing with channel 0 alone is enough because the tone is the same on every
          // channel, and so is its mean.
          const float expected = d.source.sample(f, 0, 48000);
          ASSERT_NEAR(captured[f], expected, c.tolerance) << f;
        }
      }
    }
  }
}

TEST(SimulatedCapture, StereoChannelsOfAWavAreMixed) {
  SimSource wav;
  wav.kind = SimSource::Kind::wav;
  wav.wav_channels = 2;
  // Two stereo frames, interleaved: (0.5, 0.0) has the mean 0.25 and (-0.5, -0.5) the mean -0.5.
  // The buffer holds four frames, so the two past the end of the samples come out as silence.
  wav.wav_samples = {0.5f, 0.0f, -0.5f, -0.5f};
  SimDevice d = device(5, "Mic", kUsb, wav, 16000);
  d.format = SimSampleFormat::s16;
  d.channels = 2;
  d.buffer_frames = 4;
  auto hal = std::make_shared<SimAudioHal>(table(5, {d}), SimAudioHal::Delivery::manual);
  FakeClock clock;
  CaptureShared shared = make_shared_state(clock);
  shared.recording->store(true);
  auto stream = open_device(hal, 5, shared);
  ASSERT_TRUE(stream.ok());
  hal->pump(5);
  EXPECT_THAT(captured_samples(shared), ElementsAre(0.25f, -0.5f, 0.0f, 0.0f));
}

}  // namespace
}  // namespace velquin::audio
