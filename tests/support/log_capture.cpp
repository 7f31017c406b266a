#include "log_capture.h"

#include <spdlog/spdlog.h>

#include "util/logging.h"

namespace velquin::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.push_back({message.level, std::string(message.logger_name.begin(), message.logger_name.end()),
                      std::string(message.payload.begin(), message.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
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

}  // namespace velquin::testing
