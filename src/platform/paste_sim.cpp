/*
 * Simulates the clipboard, the keyboard and the application in front, all in memory. The
 * pasteboards and keyboards handed out share one State with the SimPasteSystem through a
 * shared_ptr, so they stay usable after it is gone. A write replaces the clipboard, and a v
 * key-down while the modifier is down pastes it, which raises the read count when this layer wrote
 * the text. State is read and changed under its one mutex, and the await functions sleep on its
 * condition variable until a running total is reached.
 */
#include <condition_variable>
#include <mutex>

#include "platform/paste.h"

namespace velquin::platform {

struct SimPasteSystem::State {
  mutable std::mutex mutex;
  mutable std::condition_variable events_changed;
  std::string clipboard;
  std::vector<std::string> writes;
  std::vector<KeyEvent> events;
  std::vector<std::string> pasted;
  // Follows the modifier events sent through a SimKeyboard, whereas user_modifier_held changes
  // only through hold_modifier; modifier_held() reports the second alone.
  bool modifier_down = false;
  bool user_modifier_held = false;
  bool reads_held_back = false;
  // Pastes triggered while reads were held back, each still owed one paste_clipboard().
  size_t held_reads = 0;
  std::uint64_t reads = 0;
  // The clipboard is another application's: reading it is no read of a text
  // this layer wrote.
  bool copied_elsewhere = false;
  // Counts modifier_held() calls whatever they answered, so a test can wait until its subject has
  // looked.
  size_t modifier_checks = 0;
  std::vector<std::string> stored;
  int lookups = 0;
  int simulators = 0;
  bool has_pasteboard = true;
  // Empty lets writes succeed; other text becomes the error of each write.
  std::string write_failure;
  bool can_create_simulator = true;
  bool fail_keys = false;

  // The application in front pastes what the clipboard holds; mutex held.
  void paste_clipboard() {
    pasted.push_back(clipboard);
    if (!copied_elsewhere) ++reads;
  }
};

namespace {

class SimPasteboard final : public Pasteboard {
 public:
  explicit SimPasteboard(std::shared_ptr<SimPasteSystem::State> state) : state_(std::move(state)) {}
  Result<void> write_text(const std::string& text) override;
  std::uint64_t reads() override;

 private:
  std::shared_ptr<SimPasteSystem::State> state_;
};

class SimKeyboard final : public KeyboardSimulator {
 public:
  explicit SimKeyboard(std::shared_ptr<SimPasteSystem::State> state) : state_(std::move(state)) {}
  Result<void> key_down(PasteKey key) override { return record(key, true); }
  Result<void> key_up(PasteKey key) override { return record(key, false); }
  // The key goes up even when the down was refused, and the down's error is the one returned
  // first. The mutex is taken once per event, so another thread's event may fall between the two.
  Result<void> key_click(PasteKey key) override {
    Result<void> down = record(key, true);
    Result<void> up = record(key, false);
    return down ? up : down;
  }
  bool modifier_held() override;

 private:
  Result<void> record(PasteKey key, bool down);
  std::shared_ptr<SimPasteSystem::State> state_;
};

}  // namespace

Result<void> SimPasteboard::write_text(const std::string& text) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  // A refused write returns before any change: the clipboard, the list of writes and
  // copied_elsewhere stay as they were.
  if (!state_->write_failure.empty()) return make_error(state_->write_failure);
  state_->clipboard = text;
  state_->copied_elsewhere = false;
  state_->writes.push_back(text);
  state_->events_changed.notify_all();
  return ok_result();
}

std::uint64_t SimPasteboard::reads() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->reads;
}

Result<void> SimKeyboard::record(PasteKey key, bool down) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  // A refused event is neither listed nor able to move the modifier or paste.
  if (state_->fail_keys) return make_error("key event refused");
  state_->events.push_back({key, down});
  if (key == PasteKey::modifier) state_->modifier_down = down;
  // Order matters: modifier down, v down, v up, modifier up pastes once, on the v down, while v
  // down before the modifier pastes nothing. A modifier the user holds also stops the paste,
  // though the event stays listed.
  if (key == PasteKey::v && down && state_->modifier_down && !state_->user_modifier_held) {
    if (state_->reads_held_back) {
      ++state_->held_reads;
    } else {
      state_->paste_clipboard();
    }
  }
  state_->events_changed.notify_all();
  return ok_result();
}

bool SimKeyboard::modifier_held() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  ++state_->modifier_checks;
  state_->events_changed.notify_all();
  return state_->user_modifier_held;
}

SimPasteSystem::SimPasteSystem() : state_(std::make_shared<State>()) {}

std::shared_ptr<Pasteboard> SimPasteSystem::general_pasteboard() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  // Counted even when the answer is null, unlike simulators, which counts only those handed out.
  ++state_->lookups;
  if (!state_->has_pasteboard) return nullptr;
  return std::make_shared<SimPasteboard>(state_);
}

std::unique_ptr<KeyboardSimulator> SimPasteSystem::create_keyboard_simulator() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->can_create_simulator) return nullptr;
  ++state_->simulators;
  return std::make_unique<SimKeyboard>(state_);
}

Result<void> SimPasteSystem::run_blocking(const std::function<Result<void>()>& work) {
  // Runs on the calling thread without taking the mutex; work may use the pasteboard or keyboard,
  // whose methods lock it themselves and would deadlock if it were held here.
  return work();
}

void SimPasteSystem::store_clipboard() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->stored.push_back(state_->clipboard);
}

std::string SimPasteSystem::clipboard() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->clipboard;
}

std::vector<std::string> SimPasteSystem::writes() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->writes;
}

std::vector<SimPasteSystem::KeyEvent> SimPasteSystem::key_events() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->events;
}

std::vector<std::string> SimPasteSystem::pasted() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->pasted;
}

int SimPasteSystem::pasteboard_lookups() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->lookups;
}

void SimPasteSystem::await_key_events(size_t count) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // There is no time bound, so this blocks for as long as too few events are recorded. The count
  // runs from construction: after one click (2 events), waiting for a second click takes 4.
  state_->events_changed.wait(lock, [&] { return state_->events.size() >= count; });
}

bool SimPasteSystem::await_writes(size_t count, std::chrono::nanoseconds bound) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Gives the condition's value when the wait ends, so false means the bound passed with too few
  // writes. Refused writes do not count.
  return state_->events_changed.wait_for(lock, bound,
                                         [&] { return state_->writes.size() >= count; });
}

bool SimPasteSystem::await_modifier_checks(size_t count, std::chrono::nanoseconds bound) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->events_changed.wait_for(lock, bound,
                                         [&] { return state_->modifier_checks >= count; });
}

std::vector<std::string> SimPasteSystem::stored() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->stored;
}

int SimPasteSystem::simulators_created() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->simulators;
}

void SimPasteSystem::set_has_pasteboard(bool has) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->has_pasteboard = has;
}

void SimPasteSystem::fail_writes(std::string reason) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->write_failure = std::move(reason);
}

void SimPasteSystem::set_can_create_simulator(bool can) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->can_create_simulator = can;
}

void SimPasteSystem::fail_key_events(bool fail) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->fail_keys = fail;
}

void SimPasteSystem::hold_modifier(bool held) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->user_modifier_held = held;
}

// Letting reads through again serves none of those already held; that takes serve_held_reads().
void SimPasteSystem::hold_reads_back(bool held) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->reads_held_back = held;
}

void SimPasteSystem::serve_held_reads() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  // Each held paste takes the clipboard as it is now, not as it was at the key press: with two
  // held and "b" written since, "b" is pasted twice.
  for (; state_->held_reads > 0; --state_->held_reads) state_->paste_clipboard();
}

void SimPasteSystem::user_copies(std::string text) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->clipboard = std::move(text);
  // Keeps later pastes of this text out of the read count until the next successful write_text.
  // The copy is not listed in writes, so await_writes does not see it.
  state_->copied_elsewhere = true;
}

void SimPasteSystem::user_pastes() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  // Counts the read but adds nothing to pasted, which holds only pastes made by simulated keys.
  if (!state_->copied_elsewhere) ++state_->reads;
}

}  // namespace velquin::platform
