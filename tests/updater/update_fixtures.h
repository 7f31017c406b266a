#pragma once
// What the updater's tests make for themselves: a certificate authority and
// a 127.0.0.1 server certificate (openssl), Ed25519 signing keys made at
// test time, release images (a tar.gz of a Velquin.app folder with its
// signature), a digest of a folder tree to tell it unchanged, and an
// application handle that records events and the exit it is asked for.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/start_up_handle.h"
#include "http_server.h"
#include "isolated_dirs.h"
#include "platform/update_image.h"
#include "updater/release_server.h"

namespace velquin::testing {

struct TestCertificates {
  std::filesystem::path authority;    // the CA's certificate, to trust
  std::filesystem::path certificate;  // the server's, for 127.0.0.1
  std::filesystem::path key;          // the server's key
};

// Made in `folder` with openssl; aborts the test's process only by failing
// its expectations (the fields then name missing files).
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// The test HTTP server speaking HTTPS with a certificate of its own
// authority, which the updater's view of it trusts.
class HttpsTestServer {
 public:
  HttpsTestServer();

  HttpTestServer& server() { return *server_; }
  const TestCertificates& certificates() const { return certificates_; }
  // The release server at base(options), trusting the authority.
  updater::ReleaseServer release_server(std::string_view options = "plain") const;

 private:
  TempDir dir_;
  TestCertificates certificates_;
  std::unique_ptr<HttpTestServer> server_;
};

// The server option that answers with a redirect to `url`.
std::string redirect_to(std::string_view url);

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  platform::UpdateKey public_key() const;
  // The 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// The tar.gz of `bundle` (a folder named Velquin.app), packed by tar.
std::string pack_bundle(const std::filesystem::path& bundle);
// The archive with `key`'s signature for release `version` after it.
std::string sign_image(const std::string& archive, std::string_view version, const SigningKey& key);

// A Velquin.app folder in `parent`: an executable "velquin", a marker file
// naming `marker`, a subfolder and a link, with modes of their own.
std::filesystem::path make_bundle(const std::filesystem::path& parent, const std::string& marker);

// Every entry under `root` by relative path: its type, mode and content or
// link target. Equal digests mean byte-identical trees.
std::map<std::string, std::string> tree_digest(const std::filesystem::path& root);

// A process that has ended and been collected: its id names no process.
pid_t ended_process();

// A process that lives until end() or destruction: `argv` (a path first)
// run with its standard input on a pipe that those close.
class HeldProcess {
 public:
  explicit HeldProcess(const std::vector<std::string>& argv = {"/bin/cat"});
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  void end();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int release_ = -1;
};

struct EmittedEvent {
  std::string event;
  nlohmann::ordered_json payload;
};

// A handle without windows over a real AppState of the current data
// directory; it records what is emitted, the exit asked for and the windows
// asked to be made, and lets a test wait for events.
class UpdateTestApp final : public StartUpHandle {
 public:
  UpdateTestApp();

  std::shared_ptr<AppState> state() const override { return state_; }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  std::optional<shell::Window> window(const std::string&) const override { return std::nullopt; }
  Result<shell::Window> create_window(const shell::WindowDescription& window_description) override;
  Result<std::vector<shell::Monitor>> monitors() const override { return make_error("none"); }
  Result<shell::Monitor> primary_monitor() const override { return make_error("none"); }
  Result<shell::PhysicalPosition> cursor_position() const override { return make_error("none"); }
  bool post_to_main(std::function<void()> closure) override;
  void run_after(Clock::duration delay, std::function<void()> task) override;
  Result<void> exit(int status) override;

  std::vector<EmittedEvent> events() const;
  // Blocks until `count` events have been emitted in all (bounded only
  // against a wait gone wrong), and returns them.
  std::vector<EmittedEvent> await_events(std::size_t count) const;
  std::vector<int> exits() const;
  std::vector<std::string> windows_asked() const;
  // Blocks until `count` windows have been asked for in all.
  std::vector<std::string> await_windows_asked(std::size_t count) const;

  // Timers run on this clock's time.
  FakeClock& clock();

 private:
  struct Timers;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Timers> timers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::vector<int> exits_;
  std::vector<std::string> windows_asked_;
};

}  // namespace velquin::testing
