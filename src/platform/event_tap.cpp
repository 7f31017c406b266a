/*
 * Turns modifier key codes into flag bits, implements the taps that tests drive by hand, and keeps
 * the tap factory the process shares. An injected event goes into the live tap's queue; the thread
 * inside the run loop takes it out, filters it by mask and enabled state, and calls the callback.
 * Factory, taps and waiting tests meet in one shared state, whose mutex also guards the queues and
 * whose single condition variable signals new events, stops and finished work.
 */
#include "platform/event_tap.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "util/locked.h"

namespace velquin::platform {

// Caps lock has no side-specific bit and falls to 0 here, though its group bit exists. The right
// option key, code 61, gives 0x40 here and 1 << 19 from group_flag_of.
std::uint64_t device_flag_of(std::int64_t code) {
  switch (code) {
    case keycode::left_control: return flag::left_control;
    case keycode::right_control: return flag::right_control;
    case keycode::left_shift: return flag::left_shift;
    case keycode::right_shift: return flag::right_shift;
    case keycode::left_command: return flag::left_command;
    case keycode::right_command: return flag::right_command;
    case keycode::left_option: return flag::left_alternate;
    case keycode::right_option: return flag::right_alternate;
    default: return 0;
  }
}

std::uint64_t group_flag_of(std::int64_t code) {
  switch (code) {
    case keycode::left_control:
    case keycode::right_control: return flag::control;
    case keycode::left_shift:
    case keycode::right_shift: return flag::shift;
    case keycode::left_command:
    case keycode::right_command: return flag::command;
    case keycode::left_option:
    case keycode::right_option: return flag::alternate;
    case keycode::caps_lock: return flag::alpha_shift;
    default: return 0;
  }
}

// ---- simulated taps -------------------------------------------------------

namespace sim_detail {

struct Injected {
  TapEventType type;
  TapEvent event;
};

// One tap's events; `stopped` ends its run loop.
struct Queue {
  std::deque<Injected> events;
  bool stopped = false;
};

}  // namespace sim_detail

using sim_detail::Injected;
using sim_detail::Queue;

// Held by shared_ptr in the factory and in each tap, so a tap may outlive the factory that made
// it.
struct SimEventTaps::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool tap_available = true;
  bool run_loop_available = true;
  int taps_created = 0;
  int enables = 0;
  // The live tap's queue; null while no tap exists.
  Queue* live = nullptr;
  // Events injected but not yet handled, including the one whose callback is running.
  int in_flight = 0;
};

namespace {

class SimRunLoop;

class SimTap final : public EventTap {
 public:
  SimTap(std::shared_ptr<SimEventTaps::Shared> shared, std::uint64_t mask,
         EventTap::Callback callback)
      : shared_(std::move(shared)), mask_(mask), callback_(std::move(callback)) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->live = &queue_;
  }

  ~SimTap() override {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    // A newer tap may have taken over as live, and its queue must stay reachable.
    if (shared_->live == &queue_) shared_->live = nullptr;
    // Events left behind by a stopped loop are settled here, or await_idle would wait forever:
    // with three injected and one handled, the count drops from 2 to 0.
    shared_->in_flight -= static_cast<int>(queue_.events.size());
    queue_.events.clear();
    shared_->changed.notify_all();
  }

  void set_enabled(bool enabled) override {
    enabled_.store(enabled);
    if (!enabled) return;
    std::lock_guard<std::mutex> guard(shared_->mutex);
    ++shared_->enables;
  }

  std::shared_ptr<RunLoop> create_run_loop() override;

  // On the run loop's thread.
  void run() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    while (true) {
      shared_->changed.wait(lock, [&] { return queue_.stopped || !queue_.events.empty(); });
      // Checked before the queue, so a stop abandons events still waiting. The flag is never
      // cleared.
      if (queue_.stopped) return;
      Injected next = queue_.events.front();
      queue_.events.pop_front();
      // The callback runs unlocked, so it may inject further events or stop the loop without
      // deadlocking.
      lock.unlock();
      const bool notice = next.type == TapEventType::disabled_by_timeout ||
                          next.type == TapEventType::disabled_by_user_input;
      // Enabled state and mask are judged at delivery, not at injection. A key_up, type 11, needs
      // bit 1 << 11. Notices must be let through first, since their huge type numbers are no valid
      // shift count.
      const bool wanted =
          notice || (enabled_.load() && (mask_ & (1ull << static_cast<std::uint32_t>(next.type))));
      if (wanted) callback_(next.type, next.event);
      lock.lock();
      // Counted down only after the callback returns, so await_idle also waits for its effects.
      // Dropped events count down too.
      --shared_->in_flight;
      shared_->changed.notify_all();
    }
  }

  void stop() {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    queue_.stopped = true;
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<SimEventTaps::Shared> shared_;
  std::uint64_t mask_;
  EventTap::Callback callback_;
  std::atomic<bool> enabled_{false};
  Queue queue_;
};

class SimRunLoop final : public RunLoop {
 public:
  explicit SimRunLoop(SimTap& tap) : tap_(tap) {}
  void run() override { tap_.run(); }
  void stop() override { tap_.stop(); }

 private:
  SimTap& tap_;
};

std::shared_ptr<RunLoop> SimTap::create_run_loop() {
  {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    if (!shared_->run_loop_available) return nullptr;
  }
  return std::make_shared<SimRunLoop>(*this);
}

}  // namespace

std::shared_ptr<SimEventTaps::Shared> SimEventTaps::make_shared_state() {
  return std::make_shared<Shared>();
}

std::unique_ptr<EventTap> SimEventTaps::create_listen_tap(std::uint64_t mask,
                                                          EventTap::Callback callback) {
  {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    // Counts refused attempts as well. The lock must end before the tap is built, because its
    // constructor takes the same mutex.
    ++shared_->taps_created;
    if (!shared_->tap_available) return nullptr;
  }
  return std::make_unique<SimTap>(shared_, mask, std::move(callback));
}

void SimEventTaps::set_tap_available(bool available) {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  shared_->tap_available = available;
}

void SimEventTaps::set_run_loop_available(bool available) {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  shared_->run_loop_available = available;
}

bool SimEventTaps::inject(TapEventType type, const TapEvent& event) {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  if (!shared_->live) return false;
  shared_->live->events.push_back({type, event});
  ++shared_->in_flight;
  shared_->changed.notify_all();
  return true;
}

// Must not be called from a tap's callback, whose own event keeps the count above zero.
void SimEventTaps::await_idle() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->in_flight == 0; });
}

int SimEventTaps::taps_created() const {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  return shared_->taps_created;
}

int SimEventTaps::enables() const {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  return shared_->enables;
}

// ---- the process's taps ---------------------------------------------------

namespace {

Locked<std::shared_ptr<EventTaps>>& installed_taps() {
  static Locked<std::shared_ptr<EventTaps>> taps;
  return taps;
}

}  // namespace

std::shared_ptr<EventTaps> event_taps() {
  auto guard = installed_taps().lock();
  // Holds only a pointer replaced whole; a poisoned cell is still usable.
  if (!*guard) *guard = make_x11_event_taps();
  return *guard;
}

std::shared_ptr<EventTaps> install_event_taps(std::shared_ptr<EventTaps> taps) {
  auto guard = installed_taps().lock();
  // Moving out leaves null in the cell; if null is also installed, the next event_taps call makes
  // a new X11 factory.
  std::shared_ptr<EventTaps> previous = std::move(*guard);
  *guard = std::move(taps);
  return previous;
}

}  // namespace velquin::platform
