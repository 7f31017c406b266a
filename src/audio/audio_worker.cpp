#include "audio/audio_worker.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/input_stream.h"
#include "audio/pcm.h"
#include "platform/audio_hal_sim.h"
#include "util/duration_text.h"
#include "util/end_program.h"
#include "util/locked.h"
#include "util/logging.h"

namespace velquin::audio {

using namespace std::chrono_literals;

namespace detail {
struct SenderHandle {
  explicit SenderHandle(std::shared_ptr<CommandChannel> channel) : channel(std::move(channel)) {}
  ~SenderHandle() {
    {
      std::lock_guard<std::mutex> guard(channel->mutex);
      channel->senders_gone = true;
    }
    channel->changed.notify_all();
  }
  std::shared_ptr<CommandChannel> channel;
};
}  // namespace detail

namespace {

constexpr auto kIdleClose = 90s;
constexpr auto kRecheckEvery = 3s;
// How long Stop waits for the sound the device captured before the release
// to come through the sound server's buffers: far beyond the latency asked
// for, short enough that a stream that stalls holds the release up briefly.
constexpr auto kCatchUpBound = 500ms;
// While recording the stream hands its samples over every 10 ms, so the level
// meter and the live preview follow the voice; while it only waits for the
// next recording, every 200 ms, so an idle stream wakes the process five
// times a second rather than a hundred.
constexpr auto kRecordingBuffers = 10ms;
constexpr auto kIdleBuffers = 200ms;
// 100 s at 48 kHz, so the I/O thread allocates nothing early in a recording;
// past that it adds one block at a time and never moves what it holds.
constexpr std::size_t kReservedSamples = 4'800'000;

std::optional<platform::AudioObjectID> read_default_input(platform::AudioHal& hal) {
  platform::AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  const platform::AudioObjectPropertyAddress where{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                   platform::kAudioObjectPropertyScopeGlobal,
                                                   platform::kAudioObjectPropertyElementMain};
  if (hal.get_property_data(platform::kAudioObjectSystemObject, where, &size, &id) != platform::kAudioNoError ||
      id == 0) {
    return std::nullopt;
  }
  return id;
}

// A device that has gone (a USB microphone pulled out, its sound server
// lost) delivers nothing more; a failed read counts as gone.
bool device_gone(platform::AudioHal& hal, platform::AudioObjectID device) {
  std::uint32_t alive = 0;
  std::uint32_t size = sizeof alive;
  const platform::AudioObjectPropertyAddress where{platform::kAudioDevicePropertyDeviceIsAlive,
                                                   platform::kAudioObjectPropertyScopeGlobal,
                                                   platform::kAudioObjectPropertyElementMain};
  return hal.get_property_data(device, where, &size, &alive) != platform::kAudioNoError || alive == 0;
}

// The samples of the store's blocks that are full.
std::size_t filled_part(const SampleStore& buffer) {
  return buffer.size() / SampleStore::kBlockSamples * SampleStore::kBlockSamples;
}

template <class T>
T answer_of(std::future<T>& future, T fallback) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

class Worker {
 public:
  Worker(std::shared_ptr<std::atomic<bool>> recording, std::shared_ptr<platform::AudioHal> hal, Clock& clock,
         detail::CommandChannel& channel)
      : hal_(std::move(hal)), clock_(clock) {
    shared_.recording = std::move(recording);
    shared_.buffer = std::make_shared<CaptureBuffer>();
    shared_.filled = std::make_shared<FilledBlocks>([&channel] {
      // Through the queue's lock: the worker reads the count under it, so the
      // wake-up cannot fall between its look at the count and its wait.
      { std::lock_guard<std::mutex> guard(channel.mutex); }
      channel.changed.notify_all();
    });
    shared_.sink = std::make_shared<WaveformSink>();
    shared_.last_emit_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared_.base = clock.now();
    shared_.clock = &clock;
  }

  void run(detail::CommandChannel& channel) {
    for (;;) {
      std::optional<AudioCommand> command;
      bool idle_passed = false;
      {
        std::unique_lock<std::mutex> lock(channel.mutex);
        auto ready = [&] { return !channel.queue.empty() || channel.senders_gone || blocks_to_resample(); };
        if (idle_deadline_) {
          if (!ready() && clock_.now() < *idle_deadline_) {
            clock_.wait_until(lock, channel.changed, *idle_deadline_, ready);
          }
          idle_passed = !ready();
        } else {
          channel.changed.wait(lock, ready);
        }
        if (!idle_passed && !channel.queue.empty()) {
          command = std::move(channel.queue.front());
          channel.queue.pop_front();
        } else if (!idle_passed && channel.senders_gone) {
          break;
        }
      }
      if (idle_passed) {
        close_for_idleness();
        continue;
      }
      if (!command) {
        resample_filled_blocks();
        continue;
      }
      const Clock::time_point taken = clock_.now();
      std::visit([&](auto& message) { handle(message, taken); }, command->message);
    }
    stream_.reset();
  }

 private:
  std::string since(Clock::time_point taken) const {
    return duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - taken));
  }

  void close_for_idleness() {
    if (stream_) {
      stream_.reset();
      logging::audio().info("audio: stream fechado após {} s de ociosidade", kIdleClose.count());
    }
    idle_deadline_.reset();
  }

  // Opens a stream and makes it the current one; the error text otherwise.
  Result<void> open_stream(Trial trial) {
    // A sound server that was not up at start-up, or has restarted since,
    // is looked for again, so its microphones come back with it.
    hal_->reconnect_if_lost();
    auto stream = open_input_stream(hal_, shared_, trial);
    if (!stream) return make_error(stream.error());
    stream_.emplace(std::move(*stream));
    current_rate_ = stream_->rate();
    last_verified_ = clock_.now();
    return ok_result();
  }

  // With a stream open: may it serve the next recording?
  bool stream_still_current() {
    const Clock::time_point now = clock_.now();
    if (last_verified_ && (now < *last_verified_ || now - *last_verified_ < kRecheckEvery)) return true;
    last_verified_ = now;
    const auto device = read_default_input(*hal_);
    return device && device_key(*device) == stream_->device_key();
  }

  void handle(AudioCommand::Start& command, Clock::time_point taken) {
    // Capture stops until the new recording is ready: a Start that arrives
    // while recording must carry neither the old recording's samples nor
    // those of devices probed while reopening into the new one.
    shared_.recording->store(false, std::memory_order_release);
    {
      auto buffer = shared_.buffer->lock();
      if (buffer) {
        buffer->reserve(kReservedSamples);
        buffer->clear();
      }
    }
    live_.reset();

    Result<void> answer = ok_result();
    bool answered = false;
    if (stream_ && device_gone(*hal_, stream_->device())) {
      stream_.reset();
      logging::audio().error("audio: microfone desconectado; reabrindo stream ({})", since(taken));
    }
    if (stream_) {
      if (stream_still_current()) {
        shared_.recording->store(true, std::memory_order_release);
        stream_->ask_buffer_span(kRecordingBuffers);
        logging::audio().info("audio: stream reaproveitado, captura ativa em {}", since(taken));
        answered = true;
      } else {
        stream_.reset();
        logging::audio().info("audio: dispositivo mudou; reabrindo stream ({})", since(taken));
      }
    }
    if (!answered) {
      auto opened = open_stream(Trial::kept);
      if (opened) {
        {
          // The recording begins with what the chosen device captured while
          // it was tried.
          auto buffer = shared_.buffer->lock();
          shared_.recording->store(true, std::memory_order_release);
          stream_->end_trial();
        }
        logging::audio().info("audio: stream aberto e capturando em {} ({} Hz).",
            since(taken), current_rate_);
      } else {
        shared_.recording->store(false, std::memory_order_release);
        logging::audio().error("audio: falha ao abrir microfone: {}", opened.error());
        answer = opened;
      }
    }
    idle_deadline_.reset();
    command.reply.set_value(std::move(answer));
  }

  void handle(AudioCommand::WarmUp&, Clock::time_point taken) {
    if (stream_) return;
    auto opened = open_stream(Trial::dropped);
    if (!opened) {
      logging::audio().warn("audio: warm-up não abriu stream: {}", opened.error());
      return;
    }
    idle_deadline_ = clock_.now() + kIdleClose;
    stream_->ask_buffer_span(kIdleBuffers);
    logging::audio().info("audio: warm-up stream pré-aberto em {} ({} Hz).",
        since(taken), current_rate_);
  }

  bool blocks_to_resample() const { return shared_.filled->count() != blocks_seen_; }

  // The resampler of the recording under way, made anew when `buffer` is not
  // the recording it has taken in.
  Resampler16k& live_for(const SampleStore& buffer) {
    if (!live_ || live_->rate() != current_rate_ || live_->input_size() > buffer.size()) {
      live_.emplace(current_rate_);
      live_->reserve(buffer.capacity());
    }
    return *live_;
  }

  // The filled blocks of the recording that the live resampler has not taken
  // in yet, with the buffer locked. They can be read once it is unlocked:
  // the I/O thread only writes past the last sample, and what lies before it
  // changes only on this thread (Start empties it, Stop takes it).
  std::vector<std::span<const float>> untaken_blocks(const SampleStore& buffer) {
    return buffer.spans(live_for(buffer).input_size(), filled_part(buffer));
  }

  void resample_filled_blocks() {
    blocks_seen_ = shared_.filled->count();
    std::vector<std::span<const float>> blocks;
    {
      auto buffer = shared_.buffer->lock();
      if (!buffer || !shared_.recording->load(std::memory_order_relaxed)) return;
      blocks = untaken_blocks(*buffer);
    }
    for (std::span<const float> block : blocks) live_->append(block);
  }

  struct Resampled {
    std::vector<float> samples;
    float peak = 0;
  };

  // Resamples `samples` (the whole recording), reusing the work done while
  // it was recorded.
  Resampled resample_recording(const SampleStore& samples) {
    const bool reusable = live_ && live_->rate() == current_rate_ && live_->input_size() <= samples.size();
    Resampler16k resampler = reusable ? std::move(*live_) : Resampler16k(current_rate_);
    live_.reset();
    resampler.reserve(samples.size());
    for (std::span<const float> run : samples.spans(resampler.input_size(), samples.size())) {
      resampler.append(run);
    }
    const float peak = resampler.input_peak();
    return Resampled{resampler.take(), peak};
  }

  // Once Stop has answered, the recording's blocks go back to the capture
  // buffer, up to the room Start reserves: the next recording is captured
  // into memory already in hand, and freeing what a long recording held
  // beyond that waits no caller. Nothing is appended meanwhile: the
  // recording flag stays clear until the next Start, which this worker
  // handles after.
  void keep_for_next_recording(SampleStore samples) {
    samples.clear();
    samples.release_beyond(kReservedSamples);
    auto buffer = shared_.buffer->lock();
    if (buffer && buffer->capacity() == 0) *buffer = std::move(samples);
  }

  void handle(AudioCommand::Stop& command, Clock::time_point taken) {
    // What was said up to the release may still be in the sound server's
    // buffers; it belongs to this recording.
    if (stream_ && shared_.recording->load(std::memory_order_relaxed) &&
        stream_->await_captured_until_now(clock_, kCatchUpBound) == InputStream::CatchUp::bound_passed) {
      logging::audio().warn("audio: o microfone não entregou o fim da gravação em {} ms",
          kCatchUpBound.count());
    }
    shared_.recording->store(false, std::memory_order_release);
    SampleStore samples;
    {
      auto buffer = shared_.buffer->lock();
      if (buffer) samples = std::exchange(*buffer, SampleStore{});  // empty, with no reserved room
    }
    Resampled resampled = resample_recording(samples);
    logging::audio().info("audio: stop→{} amostras, pico {:.5f}, em {}.",
        samples.size(), resampled.peak, since(taken));
    if (stream_ && device_gone(*hal_, stream_->device())) {
      // The recording ended when the device went; the next Start chooses again.
      stream_.reset();
      logging::audio().error("audio: o microfone foi desconectado durante a gravação; stream fechado");
    }
    if (stream_) idle_deadline_ = clock_.now() + kIdleClose;
    command.reply.set_value(std::move(resampled.samples));
    if (stream_) stream_->ask_buffer_span(kIdleBuffers);
    keep_for_next_recording(std::move(samples));
  }

  void handle(AudioCommand::Snapshot& command, Clock::time_point) {
    std::vector<std::span<const float>> blocks;
    std::vector<float> fresh;
    bool healthy = false;
    {
      auto buffer = shared_.buffer->lock();
      if (buffer) {
        healthy = true;
        blocks = untaken_blocks(*buffer);
        // Only the samples of the block the I/O thread is still filling are
        // copied while it waits.
        fresh = buffer->copy(std::max(live_->input_size(), filled_part(*buffer)), buffer->size());
      }
    }
    if (!healthy) {
      command.reply.set_value({});
      return;
    }
    for (std::span<const float> block : blocks) live_->append(block);
    live_->append(fresh);
    command.reply.set_value(live_->latest(command.latest));
  }

  void handle(AudioCommand::SetSink& command, Clock::time_point) {
    auto sink = shared_.sink->lock();
    if (!sink) return;  // the new handle is released with the command
    *sink = std::move(command.app);
  }

  std::shared_ptr<platform::AudioHal> hal_;
  Clock& clock_;
  CaptureShared shared_;
  std::optional<InputStream> stream_;
  std::uint32_t current_rate_ = 16000;
  std::optional<Clock::time_point> idle_deadline_;
  std::optional<Clock::time_point> last_verified_;
  // The resampled recording so far, kept as it grows.
  std::optional<Resampler16k> live_;
  // The count of filled blocks when the worker last resampled them.
  std::uint64_t blocks_seen_ = 0;
};

}  // namespace

Result<void> AudioService::send(AudioCommand command) const {
  detail::CommandChannel& channel = *sender_->channel;
  {
    std::lock_guard<std::mutex> guard(channel.mutex);
    if (channel.receiver_gone) return make_error("sending on a closed channel");
    channel.queue.push_back(std::move(command));
  }
  channel.changed.notify_all();
  return ok_result();
}

Result<void> AudioService::start_recording() const {
  std::promise<Result<void>> reply;
  auto answer = reply.get_future();
  auto sent = send(AudioCommand{AudioCommand::Start{std::move(reply)}});
  if (!sent) return make_error("Erro ao enviar comando de gravação: " + sent.error());
  return answer_of(answer, Result<void>(make_error("Serviço de áudio indisponível.")));
}

std::vector<float> AudioService::stop_recording() const {
  std::promise<std::vector<float>> reply;
  auto answer = reply.get_future();
  if (!send(AudioCommand{AudioCommand::Stop{std::move(reply)}})) return {};
  return answer_of(answer, std::vector<float>{});
}

std::vector<float> AudioService::snapshot(std::size_t latest) const {
  std::promise<std::vector<float>> reply;
  auto answer = reply.get_future();
  if (!send(AudioCommand{AudioCommand::Snapshot{std::move(reply), latest}})) return {};
  return answer_of(answer, std::vector<float>{});
}

bool AudioService::warm_up() const { return send(AudioCommand{AudioCommand::WarmUp{}}).ok(); }

bool AudioService::set_sink(std::shared_ptr<EventEmitter> app) const {
  return send(AudioCommand{AudioCommand::SetSink{std::move(app)}}).ok();
}

AudioReceiver::~AudioReceiver() {
  if (!channel_) return;
  std::deque<AudioCommand> dropped;
  {
    std::lock_guard<std::mutex> guard(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->queue);
  }
  // Dropping the commands outside the lock breaks their reply channels, which
  // wakes their senders.
}

AudioChannel AudioChannel::make() {
  auto channel = std::make_shared<detail::CommandChannel>();
  return AudioChannel{AudioService(std::make_shared<detail::SenderHandle>(channel)), AudioReceiver(channel)};
}

void audio_worker_loop(AudioReceiver receiver, std::shared_ptr<std::atomic<bool>> is_recording,
                       std::shared_ptr<platform::AudioHal> hal, Clock& clock) {
  try {
    Worker worker(std::move(is_recording), std::move(hal), clock, *receiver.channel_);
    worker.run(*receiver.channel_);
  } catch (const std::exception& error) {
    logging::audio().error("audio: worker parou: {}", error.what());
  } catch (...) {
    logging::audio().error("audio: worker parou");
  }
}

SpawnedAudioWorker spawn_audio_worker(AudioWorkerOptions options) {
  std::shared_ptr<platform::AudioHal> hal = std::move(options.hal);
  if (!hal) {
    auto chosen = platform::default_audio_hal();
    if (chosen) {
      hal = std::move(*chosen);
    } else {
      logging::audio().error("audio: {}", chosen.error());
      hal = std::make_shared<platform::SimAudioHal>(platform::SimAudioTable{},
                                                    platform::SimAudioHal::Delivery::realtime);
    }
  }
  Clock* clock = options.clock ? options.clock : &system_clock();
  auto recording = std::make_shared<std::atomic<bool>>(false);
  auto channel = AudioChannel::make();
  try {
    std::thread([receiver = std::move(channel.receiver), recording, hal = std::move(hal), clock,
                 on_exit = std::move(options.on_exit)]() mutable {
      audio_worker_loop(std::move(receiver), recording, std::move(hal), *clock);
      if (on_exit) on_exit();
    }).detach();
  } catch (const std::system_error& error) {
    end_program(kFatalStatus, std::string("failed to spawn the audio worker thread: ") + error.what());
  }
  return SpawnedAudioWorker{std::move(channel.service), std::move(recording)};
}

}  // namespace velquin::audio
