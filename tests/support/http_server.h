#pragma once
// The local HTTP server of a test (http_server.py): files of a folder of the
// test's own on 127.0.0.1, on a port the system chose, answered the way the
// first path segment asks (ranges, 416s, redirects, early closes, paced
// bodies, gates, error statuses). While it lives, no_proxy and NO_PROXY keep
// any proxy of the environment away from loopback. Each test makes its own,
// so tests run in parallel.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "isolated_dirs.h"
#include "patience.h"

namespace velquin::testing {

class HttpTestServer {
 public:
  // A certificate and its key (PEM files): the server speaks HTTPS.
  struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };

  explicit HttpTestServer(std::optional<Tls> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Empty once the server takes connections; otherwise why it does not.
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }

  // Writes a served file at `path` under the server's folder.
  void put_file(const std::string& path, std::string_view bytes) const;
  // "http://127.0.0.1:<port>/<options>" (https with TLS): the base the file
  // paths go after.
  std::string base(std::string_view options) const;

  // Opens the gate `name` of "hold=NAME:N" responses, now and later.
  void release(const std::string& name);
  // Blocks until a response waits at the gate `name`. False when the server
  // ended first (or after `patience`, which only bounds a wait gone wrong).
  bool await_held(const std::string& name, std::chrono::seconds patience = testing::patience());
  // Every request the server has reported, in order: each is reported
  // before it is answered, so a test that has its answer finds it here.
  std::vector<nlohmann::json> requests();

 private:
  void read_events(int fd);
  bool await_event(const std::function<bool(const nlohmann::json&)>& wanted, std::chrono::seconds patience);

  TempDir root_;
  ScopedEnv env_;
  pid_t pid_ = 0;
  int to_server_ = -1;
  std::uint16_t port_ = 0;
  std::string scheme_ = "http";
  std::string failure_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  bool ended_ = false;
  int marks_ = 0;
};

// A loopback port bound but not listening: connections to it are refused for
// as long as this lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base() const;

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A loopback port that takes connections and never answers: the system
// completes them, nobody reads or writes, for as long as this lives.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // "127.0.0.1:<port>", for any scheme.
  std::string host() const;

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace velquin::testing
