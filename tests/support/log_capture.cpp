/*
 * Attaches a spdlog sink that stores a copy of each message it gets, and lets tests search those
 * copies or wait for one. Logging threads append under base_sink's mutex and signal added_; the
 * readers take the same mutex, so they can run while other threads log.
 */
#include "log_capture.h"

#include <spdlog/spdlog.h>

#include <condition_variable>

#include "util/logging.h"

namespace velquin::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    // Returns a copy made under the lock, so the caller can walk it while new lines arrive.
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

  std::string await(spdlog::level::level_enum level, const std::string& target, const std::string& prefix,
                    std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    // The condition is tested before the first sleep, so a line logged earlier returns at once,
    // and the oldest match wins. The mutex is free during the sleep, which lets sink_it_ add
    // lines.
    added_.wait_for(lock, patience, [&] {
      for (const LogLine& line : lines_) {
        if (line.level == level && line.target == target && line.text.starts_with(prefix)) {
          found = line.text;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 protected:
  // Called with mutex_ held by base_sink.
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The message holds views that may end with the log call, so name and text are copied into
    // strings.
    lines_.push_back({message.level, std::string(message.logger_name.begin(), message.logger_name.end()),
                      std::string(message.payload.begin(), message.payload.end())});
    added_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
  std::condition_variable added_;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  spdlog::set_level(level);
  logging::add_sink(sink_);
}

LogCapture::~LogCapture() { logging::remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& target,
                          const std::string& text) const {
  for (const LogLine& line : lines()) {
    if (line.level == level && line.target == target && line.text == text) return true;
  }
  return false;
}

std::string LogCapture::await_line(spdlog::level::level_enum level, const std::string& target,
                                   const std::string& prefix, std::chrono::seconds patience) const {
  return sink_->await(level, target, prefix, patience);
}

}  // namespace velquin::testing
