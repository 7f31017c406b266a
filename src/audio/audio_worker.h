#pragma once
// The audio worker: one long-lived thread that owns the microphone stream and
// the capture buffer. Everyone else drives it through AudioService, which
// queues AudioCommand messages; Start, Stop and Snapshot block their caller
// until the worker answers.
//
// The worker opens the stream at WarmUp, reuses an open stream while it still
// belongs to the default input device (re-checked at most every 3 s), and
// closes it 90 s after a WarmUp that opened it or after the last Stop unless
// a Start comes first. A stream whose device has gone (unplugged, or its sound
// server lost) is closed at the next Start or Stop, so that Start chooses a
// device again. Stop and Snapshot answer the recording as mono 16 kHz; the
// worker resamples each block of the recording as the I/O thread fills it,
// so Stop has only the last one left, however long the recording.
//
// Threading: AudioService copies may be used from any thread at the same
// time; every copy feeds the same queue, and the worker handles commands one
// at a time in arrival order. The worker ends once every copy is dropped.
// The Clock given to the worker must outlive it (see AudioWorkerOptions).

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/audio_hal.h"
#include "shell/event_emitter.h"
#include "util/clock.h"
#include "util/result.h"

namespace velquin::audio {

// A snapshot's length that asks for the whole recording so far.
inline constexpr std::size_t kWholeRecording = std::numeric_limits<std::size_t>::max();

struct AudioCommand {
  // Answers success, or the error text to show.
  struct Start {
    std::promise<Result<void>> reply;
  };
  // Opens the stream ahead of the first recording.
  struct WarmUp {};
  // Ends the recording; answers its samples, mono, 16 kHz.
  struct Stop {
    std::promise<std::vector<float>> reply;
  };
  // Answers the last `latest` samples of the recording so far (all of it
  // when shorter), mono, 16 kHz; the recording goes on.
  struct Snapshot {
    std::promise<std::vector<float>> reply;
    std::size_t latest = kWholeRecording;
  };
  // Hands over the application, through which level events are emitted.
  struct SetSink {
    std::shared_ptr<EventEmitter> app;
  };

  std::variant<Start, WarmUp, Stop, Snapshot, SetSink> message;
};

namespace detail {
// The command queue: unbounded, many senders, one receiver.
struct CommandChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<AudioCommand> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
};
struct SenderHandle;
}  // namespace detail

// The sending end of the worker's queue. Copies share one queue.
class AudioService {
 public:
  // "Erro ao enviar comando de gravação: sending on a closed channel" when the
  // worker has ended, "Serviço de áudio indisponível." when it drops the
  // command unanswered; otherwise the worker's answer.
  Result<void> start_recording() const;
  // The recording's samples; empty when the worker does not answer.
  std::vector<float> stop_recording() const;
  // The last `latest` samples of the recording so far: a reader of its most
  // recent seconds only gets those copied, however long the recording grows.
  std::vector<float> snapshot(std::size_t latest = kWholeRecording) const;
  // WarmUp and SetSink expect no answer; false when the worker has ended.
  bool warm_up() const;
  bool set_sink(std::shared_ptr<EventEmitter> app) const;

  // Queues a command; fails with "sending on a closed channel" once the
  // worker has ended.
  Result<void> send(AudioCommand command) const;

 private:
  friend struct AudioChannel;
  explicit AudioService(std::shared_ptr<detail::SenderHandle> sender) : sender_(std::move(sender)) {}
  std::shared_ptr<detail::SenderHandle> sender_;
};

// The receiving end. Destroying it ends the queue: later sends fail and
// commands still queued are dropped unanswered.
class AudioReceiver {
 public:
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&&) noexcept = default;
  ~AudioReceiver();

 private:
  friend struct AudioChannel;
  friend void audio_worker_loop(AudioReceiver, std::shared_ptr<std::atomic<bool>>,
                                std::shared_ptr<platform::AudioHal>, Clock&);
  explicit AudioReceiver(std::shared_ptr<detail::CommandChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::CommandChannel> channel_;
};

struct AudioChannel {
  AudioService service;
  AudioReceiver receiver;
  static AudioChannel make();
};

// Runs the worker on the calling thread until every AudioService copy of the
// receiver's queue is dropped; then closes the stream and returns.
void audio_worker_loop(AudioReceiver receiver, std::shared_ptr<std::atomic<bool>> is_recording,
                       std::shared_ptr<platform::AudioHal> hal, Clock& clock);

struct AudioWorkerOptions {
  // Null: platform::default_audio_hal().
  std::shared_ptr<platform::AudioHal> hal;
  // Null: system_clock(). A test's clock must outlive the worker; wait for
  // on_exit after dropping the service.
  Clock* clock = nullptr;
  // Called on the worker thread as it ends, after the stream is closed.
  std::function<void()> on_exit;
};

struct SpawnedAudioWorker {
  AudioService service;
  // True while captured samples go to the recording; only the worker writes it.
  std::shared_ptr<std::atomic<bool>> is_recording;
};

// Starts the worker on its own detached thread. A thread that cannot be
// started ends the program.
SpawnedAudioWorker spawn_audio_worker(AudioWorkerOptions options = {});

}  // namespace velquin::audio
