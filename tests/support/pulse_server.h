#pragma once
// A PulseAudio server of the test's own: a private socket, runtime folder and
// home in a temporary folder, the modules the test's script loads and nothing
// else (no autospawn, no session bus, no hardware). While it lives,
// PULSE_SERVER points this process, and the children it starts, at it.
// Each test makes its own, so tests run in parallel. Works as root.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "isolated_dirs.h"
#include "util/result.h"

namespace velquin::testing {

class PulseServer {
 public:
  // `script` is the server's configuration: its `load-module` and `set-*`
  // lines after the native protocol module, which the server always loads.
  explicit PulseServer(const std::string& script);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty once the server answers; otherwise why it does not.
  const std::string& failure() const { return failure_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Runs pactl against the server; its output, or its error.
  Result<std::string> pactl(const std::vector<std::string>& args) const;
  // The index of the module loaded.
  Result<std::uint32_t> load_module(const std::string& name, const std::vector<std::string>& args) const;
  Result<void> unload_module(std::uint32_t index) const;

  // Stops the server where it is, the way a hung one stays: its socket open,
  // nothing answered; resume() lets it go on.
  void pause();
  void resume() const;

  // Ends the server and starts it again at the same address with the same
  // script, the way a user's sound server restarts; failure() tells whether
  // the new one answers. Sources come back with new indexes.
  void restart();

 private:
  void start(const std::string& script);
  void await_answer();
  void stop();

  TempDir dir_;
  ScopedEnv env_;
  std::string address_;
  std::string script_;
  std::string failure_;
  pid_t pid_ = 0;
};

// Writes bytes into a FIFO that a pipe source reads, from its own thread (a
// FIFO takes only so much before its reader drains it). Joined at destruction.
class FifoFeed {
 public:
  FifoFeed(const std::filesystem::path& fifo, std::vector<std::uint8_t> bytes);
  ~FifoFeed();
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;

 private:
  std::thread writer_;
};

// 16-bit little-endian bytes of `samples` in [-1, 1).
std::vector<std::uint8_t> s16le_bytes(const std::vector<float>& samples);

}  // namespace velquin::testing
