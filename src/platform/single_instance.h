#pragma once
// One running Velquin per data directory. A launch claims the directory: the
// first one to get it holds a lock on "velquin.lock" there for as long as it
// runs and listens on the Unix-domain socket "velquin.sock" beside it. A
// later launch with the same directory finds the lock taken, asks the running
// instance over the socket to open its main window, and ends.
//
// The kernel drops the lock when its holder ends, however it ends, so a
// killed instance leaves no lock behind; the socket file it leaves is
// replaced by the next holder, which alone may touch it. A folder whose
// socket path does not fit a socket address (108 bytes) is reached through
// its descriptor under /proc/self/fd, so the file stays in the data
// directory, guarded by the directory's own permissions.
//
// A directory that cannot hold the lock (a read-only home, a dangling link, a
// file system without locks) is claimed in a stand-in place instead: a
// private folder of the user's in XDG_RUNTIME_DIR (else TMPDIR, else /tmp),
// with lock and socket files named after the directory's absolute path, so
// launches with that directory still meet there.
//
// The two launches meet under a second, short lock in the same file: the
// holder binds its socket before it lets a later launch look, so a launch
// that finds the directory held always finds the socket listening.
//
// A connecting peer can only ask for the main window: the holder reads at
// most a few bytes from it, within a short deadline, writes nothing back and
// ignores everything but that request.
//
// Threading: claim_instance may be called from any thread; it blocks only
// while another launch of the same directory is claiming it. A
// RunningInstance is used from one thread at a time (start-up, then the main
// thread); its request callback runs on the instance's own server thread and
// must not destroy the instance.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/result.h"

namespace velquin::platform {

struct InstanceClaim;

// This process's hold on its data directory, kept for the whole run.
class RunningInstance {
 public:
  // Stops serving, then releases the lock.
  ~RunningInstance();
  RunningInstance(const RunningInstance&) = delete;
  RunningInstance& operator=(const RunningInstance&) = delete;

  // Starts the server thread; `on_open_main_window` runs on it for every
  // later launch that asks for the main window, including launches that
  // connected before serving began. Once only. Fails when the socket could
  // not be set up at claim time or the thread cannot be started.
  Result<void> serve(std::function<void()> on_open_main_window);

 private:
  friend std::unique_ptr<RunningInstance> hold_claimed(int lock_fd, Result<int> listener);
  RunningInstance(int lock_fd, Result<int> listener);
  void serve_loop();

  int lock_fd_ = -1;
  Result<int> listener_;
  int stop_fd_ = -1;
  std::function<void()> on_open_main_window_;
  std::thread server_;
};

struct InstanceClaim {
  // Set when this launch holds the data directory.
  std::unique_ptr<RunningInstance> running;
  // Otherwise another process holds it: success when it has been handed the
  // request, else why it could not be reached.
  Result<void> handed_over;
};

// Creates the data directory when missing. Fails, with the directory's own
// failure, when neither it nor the stand-in place can be locked.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_dir);

}  // namespace velquin::platform
