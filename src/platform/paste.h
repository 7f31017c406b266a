#pragma once
// The desktop's text clipboard and the synthetic paste keystroke.
//
// Linux: the X11 CLIPBOARD selection through GTK, set on the main thread (the
// GTK main loop serves the selection to the application that pastes), and
// XTest Control+V, with the keycode that types "v" in the current keyboard
// layout.
//
// Threading
// - PasteSystem and Pasteboard members may be called from any thread. The
//   Linux pasteboard carries each write to the GTK main loop and waits for
//   it, so the loop must be running, and from the main thread a write must
//   go through `run_blocking`.
// - A KeyboardSimulator belongs to the thread that created it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace velquin::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Replaces the clipboard's contents with `text` (UTF-8). The error is the
  // platform's reason for refusing the write.
  virtual Result<void> write_text(const std::string& text) = 0;
  // A count that grows by one each time an application asks for a text
  // this pasteboard wrote. The application a paste goes to asks only when it
  // handles the shortcut, some time after the keystroke.
  virtual std::uint64_t reads() = 0;
};

// The two keys of the paste shortcut: the modifier (Control here, Command on
// a Mac) and the key that types "v".
enum class PasteKey { modifier, v };

class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  virtual Result<void> key_down(PasteKey key) = 0;
  virtual Result<void> key_up(PasteKey key) = 0;
  // Press and release.
  virtual Result<void> key_click(PasteKey key) = 0;
  // Whether a modifier key (Shift, Control, Alt, AltGr, Super...) is
  // physically down right now: the application in front would see it
  // combined with the synthetic keys.
  virtual bool modifier_held() = 0;
};

class PasteSystem {
 public:
  virtual ~PasteSystem() = default;
  // Null when the desktop has no clipboard (no display).
  virtual std::shared_ptr<Pasteboard> general_pasteboard() = 0;
  // Null when no event source can be made; for the calling thread only.
  virtual std::unique_ptr<KeyboardSimulator> create_keyboard_simulator() = 0;
  // Runs `work`, which may wait for the main thread. Called on the main
  // thread it runs `work` on a helper thread and keeps the main loop turning
  // until it is done; elsewhere it runs `work` directly.
  virtual Result<void> run_blocking(const std::function<Result<void>()>& work) = 0;
  // Hands the text this process put on the clipboard to the desktop's
  // clipboard manager, so it outlives the process; returns at once where no
  // manager runs. Main thread only, with or without the main loop running.
  virtual void store_clipboard() = 0;
};

// GTK clipboard and XTest keystrokes on the default display.
std::shared_ptr<PasteSystem> make_linux_paste_system();

// In memory: the clipboard is a string and keystrokes are recorded.
class SimPasteSystem final : public PasteSystem {
 public:
  struct KeyEvent {
    PasteKey key;
    bool down;
  };

  SimPasteSystem();

  std::shared_ptr<Pasteboard> general_pasteboard() override;
  std::unique_ptr<KeyboardSimulator> create_keyboard_simulator() override;
  Result<void> run_blocking(const std::function<Result<void>()>& work) override;
  void store_clipboard() override;

  // What the application in front would see.
  std::string clipboard() const;
  std::vector<std::string> writes() const;
  std::vector<KeyEvent> key_events() const;
  // What the application in front pasted: for each "v" pressed while the
  // modifier was down and no other modifier was held, the clipboard's text
  // when it read it.
  std::vector<std::string> pasted() const;
  int pasteboard_lookups() const;
  int simulators_created() const;
  // Blocks until at least `count` key events were recorded.
  void await_key_events(size_t count) const;
  // Blocks until at least `count` clipboard writes were made; false when
  // `bound` (real time) passed first.
  bool await_writes(size_t count, std::chrono::nanoseconds bound) const;
  // Blocks until a keyboard asked `count` times whether a modifier is held;
  // false when `bound` (real time) passed first.
  bool await_modifier_checks(size_t count, std::chrono::nanoseconds bound) const;
  // The clipboard's text at each hand-over to the clipboard manager.
  std::vector<std::string> stored() const;

  // Failures to simulate.
  void set_has_pasteboard(bool has);
  void fail_writes(std::string reason);  // empty: writes succeed again
  void set_can_create_simulator(bool can);
  void fail_key_events(bool fail);
  // A modifier key the user holds down (the dictation key, say).
  void hold_modifier(bool held);
  // The application in front reads the clipboard at the shortcut, or, held
  // back, only at `serve_held_reads`, as a busy one does some time later.
  void hold_reads_back(bool held);
  void serve_held_reads();
  // The user copies `text` in another application, which takes the
  // clipboard over.
  void user_copies(std::string text);
  // The user pastes the clipboard by hand: an application reads it.
  void user_pastes();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velquin::platform
