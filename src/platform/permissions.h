#pragma once
// Input Monitoring and Accessibility: whether the process may see the
// dictation key anywhere and may synthesise the paste keystroke, and the
// privacy panes where the user grants them. (The microphone permission is the
// C interface in native/velquin_mic.h.)
//
// On X11 any client may listen to raw keyboard events (XInput2) and inject
// keys (XTest), so the Linux layer answers by probing those extensions on the
// display; there are no privacy panes to open.
//
// Threading: every member may be called from any thread; none blocks on a
// user's answer.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velquin::platform {

class Permissions {
 public:
  virtual ~Permissions() = default;

  // Whether keyboard events may be listened to; never prompts.
  virtual bool listen_event_access() = 0;
  // Asks for that access; the answer shows in later calls.
  virtual void request_listen_event_access() = 0;
  // Whether a listen-only key-down tap can be created right now. The tap is
  // released at once and never delivers anything.
  virtual bool can_create_listen_tap() = 0;

  // Whether synthetic keystrokes reach other applications.
  virtual bool accessibility_trusted() = 0;
  // The same, asking the user to allow it when not yet trusted.
  virtual bool accessibility_trusted_with_prompt() = 0;

  // Asks the system to open the privacy pane at `address`; success means only
  // that the request was made. The error is the system's text.
  virtual Result<void> open_privacy_pane(const std::string& address) = 0;
};

// The X11 probes, on the display named by DISPLAY.
std::shared_ptr<Permissions> make_x11_permissions();

// States set by tests, or read from a VELQUIN_SIM_PERMISSIONS text.
class SimPermissions final : public Permissions {
 public:
  // "granted" for the probes unless `states` says otherwise; see
  // native/velquin_sim_permissions.h for the syntax.
  explicit SimPermissions(std::string_view states = {});

  bool listen_event_access() override;
  void request_listen_event_access() override;
  bool can_create_listen_tap() override;
  bool accessibility_trusted() override;
  bool accessibility_trusted_with_prompt() override;
  Result<void> open_privacy_pane(const std::string& address) override;

  // Test controls.
  void set_listen_event_access(bool allowed);
  void set_listen_tap_available(bool available);
  void set_accessibility_trusted(bool trusted);
  // Every later open_privacy_pane fails with `error` (empty: succeeds again).
  void fail_opening_panes(std::string error);
  std::vector<std::string> opened_panes() const;
  int listen_requests() const;
  int accessibility_prompts() const;
  // Entries of the states that could not be read.
  int unreadable_entries() const { return unreadable_; }

 private:
  mutable std::mutex mutex_;
  bool listen_access_ = true;
  bool listen_tap_ = true;
  bool listen_answer_ = false;
  bool trusted_ = true;
  bool trusted_answer_ = false;
  std::string open_error_;
  std::vector<std::string> opened_;
  int listen_requests_ = 0;
  int accessibility_prompts_ = 0;
  int unreadable_ = 0;
};

// The process's permissions layer: simulated when VELQUIN_SIM_PERMISSIONS is
// set (read at first use), the X11 one otherwise.
std::shared_ptr<Permissions> permissions();
// Replaces it (tests); null goes back to the choice above. Returns the one
// it replaced.
std::shared_ptr<Permissions> install_permissions(std::shared_ptr<Permissions> layer);

}  // namespace velquin::platform
