/*
 * Times the audio worker through a warm-up and a set number of start/stop rounds, writing the
 * figures to stderr and, if one could be opened, to a report file. The run is strictly sequential:
 * logging, report, worker, warm-up, pause, rounds, then shutdown. Failing to open the report costs
 * just the file copy, while a recording that cannot start goes to end_program.
 */
#include "selfbench/audio_selfbench.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_worker.h"
#include "selfbench/report_file.h"
#include "util/clock.h"
#include "util/duration_text.h"
#include "util/end_program.h"
#include "util/logging.h"

namespace velquin::selfbench {

namespace {

using namespace std::chrono_literals;

// Slept in full before the first round, so the second warm-up figure includes it.
constexpr auto kWarmUpPause = 1200ms;

// Each line goes out whole, in one write, so the worker's log lines on the
// same stream never land inside it.
class ReportLines {
 public:
  explicit ReportLines(std::optional<ReportFile> file) : file_(std::move(file)) {}

  void write(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    if (file_) file_->write_line(line);
  }

 private:
  std::optional<ReportFile> file_;
};

// A length beyond what the clock can count is slept as the longest it can.
Clock::duration capture_span(std::uint64_t capture_ms) {
  // Half the maximum leaves room to add the span to a current time. With a 64-bit nanosecond clock
  // that is about 146 years.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max() / 2);
  // Compared as unsigned before any conversion, so a huge capture_ms cannot turn into a negative
  // duration.
  if (capture_ms >= static_cast<std::uint64_t>(longest.count())) return longest;
  return std::chrono::milliseconds(capture_ms);
}

std::string since(Clock& clock, Clock::time_point start) {
  return duration_text(clock.now() - start);
}

}  // namespace

int run_audio_selfbench(const SelfBenchOptions& options) {
  logging::init_from_environment(spdlog::level::info);
  auto log = logging::lib();
  Clock& clock = system_clock();

  const std::filesystem::path path = report_path(std::getenv("TMPDIR"));
  std::optional<ReportFile> file;
  if (auto opened = ReportFile::open(path)) {
    file = std::move(*opened);
  } else {
    log->warn("{}", opened.error());
  }
  ReportLines report(std::move(file));

  // The worker ends once the service is dropped; the test returns only
  // after that, so nothing of the worker outlives it.
  std::promise<void> worker_ended;
  std::future<void> worker_gone = worker_ended.get_future();
  audio::AudioWorkerOptions worker;
  // The callback holds a reference to the promise, so this frame must outlive the worker; it must
  // also run just once, since a second set_value throws.
  worker.on_exit = [&worker_ended] { worker_ended.set_value(); };
  std::optional<audio::AudioService> audio = audio::spawn_audio_worker(std::move(worker)).service;
  const Clock::time_point t0 = clock.now();

  audio->warm_up();
  report.write("SELF-BENCH: warm_up despachado em " + since(clock, t0));
  clock.sleep_for(kWarmUpPause);
  report.write("SELF-BENCH: warm-up concluído em " + since(clock, t0));

  for (std::uint32_t round = 0; round < options.rounds; ++round) {
    const Clock::time_point started = clock.now();
    if (Result<void> start = audio->start_recording(); !start) {
      end_program(kFatalStatus, "iniciar gravação no self-bench: " + start.error());
    }
    // Taken before the capture sleep, so this figure covers start_recording alone, while
    // cycle_total below includes the sleep.
    const std::string start_to_ready = since(clock, started);
    if (options.capture_ms > 0) clock.sleep_for(capture_span(options.capture_ms));
    const Clock::time_point stopped = clock.now();
    std::vector<float> samples = audio->stop_recording();
    const std::string stop_to_samples = since(clock, stopped);
    const std::string cycle_total = since(clock, started);
    // Samples are counted at 16000 per second: 8000 samples give 8000 / 16000 * 1000 = 500.0 ms.
    // Compare it with capture_ms to see how much of the capture arrived.
    const float audio_ms = static_cast<float>(samples.size()) / 16000.0f * 1000.0f;
    report.write(fmt::format(
        "SELF-BENCH round {}: start→ready={} stop→samples={} cycle_total={} samples={} ({:.1f} ms "
        "de áudio @16 kHz mono)",
        round, start_to_ready, stop_to_samples, cycle_total, samples.size(), audio_ms));
  }

  report.write(fmt::format("SELF-BENCH: concluído com {} rodadas", options.rounds));
  report.write("SELF-BENCH: relatório em " + path.string());

  // The reset has to come first: the worker ends only after the service is gone, so waiting before
  // it would block forever.
  audio.reset();
  worker_gone.wait();
  return 0;
}

}  // namespace velquin::selfbench
