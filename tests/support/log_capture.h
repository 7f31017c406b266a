#pragma once
// Collects the log lines written while it lives, with level and target, so
// tests can assert what was logged.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patience.h"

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
  // Blocks until a line of this level and target whose text starts with
  // `prefix` has been logged (or was already), and returns its text; gives
  // up after `patience`, which only bounds a wait gone wrong, with "".
  std::string await_line(spdlog::level::level_enum level, const std::string& target,
                         const std::string& prefix,
                         std::chrono::seconds patience = testing::patience()) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velquin::testing
