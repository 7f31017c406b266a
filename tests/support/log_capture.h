#pragma once
// Collects the log lines written while it lives, with level and target, so
// tests can assert what was logged.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velquin::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

class LogCapture {
 public:
  // Lowers every target to `level` for the capture's lifetime.
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  bool contains(spdlog::level::level_enum level, const std::string& target,
                const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velquin::testing
