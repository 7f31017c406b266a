// The dictation key over simulated taps: the state machine of each key and
// mode, the listener thread's reports, and its life cycle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "hotkey/hotkey_listener.h"
#include "hotkey/listener_lifecycle.h"
#include "isolated_dirs.h"
#include "log_capture.h"
#include "platform/event_tap.h"
#include "platform/permissions.h"
#include "tray/tray_menu.h"

namespace velquin {
namespace {

using platform::TapEvent;
using platform::TapEventType;
namespace code = platform::keycode;
namespace flag = platform::flag;
using testing::LogCapture;

// What the listener asked for, in order, with a recording flag that its
// starts set and its stops clear, as a working audio worker would.
class Recorder {
 public:
  // The closures capture `this`, so the recorder must outlive the listener thread that calls them.
  // The fixture's TearDown joins that thread before its members are destroyed.
  HotkeyCallbacks callbacks() {
    HotkeyCallbacks c;
    c.start = [this] {
      // The flag changes before the call is listed, so whoever reads "start" or "stop" in the list
      // finds the flag already matching it.
      recording_->store(true);
      add("start");
    };
    c.stop = [this] {
      recording_->store(false);
      add("stop");
    };
    c.probe = [this] { add("probe"); };
    // A true report is listed as "ready" and a false one as "ended". A tap or run loop that cannot
    // be made gives "ended" with no "ready" before it.
    c.ready = [this](bool ok) { add(ok ? "ready" : "ended"); };
    return c;
  }
  // Hands out the flag object itself, not its value, so the listener sees what the callbacks
  // store. For the same reason `clear` resets it in place instead of making a new one.
  std::shared_ptr<std::atomic<bool>> recording() const { return recording_; }
  // Call it only between listeners, once the previous thread has been joined. Otherwise a late
  // "ended" could land in the next case's list, and without the clearing `await("ready")` would
  // return at once on the previous case's report.
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
    recording_->store(false);
  }
  void add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(what);
    changed_.notify_all();
  }
  // Searches the whole list, so a call that came before the wait counts too. There is no time
  // limit: use it only for a report that is sure to come.
  void await(const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      for (const auto& c : calls_) {
        if (c == what) return true;
      }
      return false;
    });
  }
  // The calls so far, without the ready reports.
  std::vector<std::string> actions() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c != "ready" && c != "ended") out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy made under the lock, so a test can compare it while the listener thread goes
    // on adding.
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  // Starts as not recording, which is what makes the first toggle press a start.
  std::shared_ptr<std::atomic<bool>> recording_ = std::make_shared<std::atomic<bool>>(false);
};

// A modifier event does not say whether it is a press or a release. That has to be worked out from
// the key code together with the flags still set after the change.
TapEvent flags_event(std::int64_t keycode, std::uint64_t flags) {
  TapEvent e;
  e.keycode = keycode;
  e.flags = flags;
  return e;
}
TapEvent key_event(std::int64_t keycode, bool repeat = false) {
  TapEvent e;
  e.keycode = keycode;
  e.autorepeat = repeat ? 1 : 0;
  return e;
}

// Each mask joins the bit shared by both keys of a kind with the bit of one side, as a real
// modifier event carries both. The shared bit alone cannot tell left from right.
constexpr std::uint64_t kRightCommand = flag::command | flag::right_command;
constexpr std::uint64_t kRightControl = flag::control | flag::right_control;
constexpr std::uint64_t kLeftControl = flag::control | flag::left_control;
constexpr std::uint64_t kLeftOption = flag::alternate | flag::left_alternate;
constexpr std::uint64_t kRightOption = flag::alternate | flag::right_alternate;
// The shared bit is in both operands, so this is that bit plus the two side bits.
constexpr std::uint64_t kBothOptions = kLeftOption | kRightOption;

using Actions = std::vector<std::string>;

// One event and every action asked for once it has been handled.
struct Step {
  TapEventType type;
  TapEvent event;
  // The list is cumulative, not just what this event added: for F8 held, the press expects
  // {"start"} and the release {"start", "stop"}. A step that should do nothing repeats the list of
  // the step before it.
  Actions actions;
};

// Serves for both press and release: pass the flags that remain set afterwards, so 0 means that no
// modifier is held any more.
Step modifier(std::int64_t keycode, std::uint64_t flags, Actions actions) {
  return {TapEventType::flags_changed, flags_event(keycode, flags), std::move(actions)};
}
Step down(std::int64_t keycode, Actions actions) {
  return {TapEventType::key_down, key_event(keycode), std::move(actions)};
}
// What the system sends while a key stays down: another key_down, told from a real press only by
// its autorepeat field.
Step repeat(std::int64_t keycode, Actions actions) {
  return {TapEventType::key_down, key_event(keycode, true), std::move(actions)};
}
Step up(std::int64_t keycode, Actions actions) {
  return {TapEventType::key_up, key_event(keycode), std::move(actions)};
}

struct KeyCase {
  // Shown by SCOPED_TRACE when a step fails, so it should say what the case is about.
  const char* name;
  const char* key;
  const char* mode;
  std::vector<Step> steps;
};

// A listener thread over simulated taps.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override { platform::install_event_taps(taps_); }
  // The thread is joined before the simulated taps are taken away, so no listener is left running
  // when they are replaced.
  void TearDown() override {
    stop();
    platform::install_event_taps(nullptr);
  }

  // Returns without waiting for any report. The tests whose tap or run loop cannot be made use it
  // directly, because "ready" never comes there. An earlier thread must have been joined first:
  // assigning over a joinable std::thread ends the process.
  void start(const std::string& key, const std::string& mode) {
    hotkey_ = std::make_shared<HotkeyState>(key, mode);
    // std::thread copies its arguments, so the thread has its own shares of the key state and of
    // both flags, and a test can change them through its own pointers while the listener runs.
    thread_ = std::thread(hotkey_listener, hotkey_, probe_, recorder_.recording(),
                          recorder_.callbacks());
  }
  void start_ready(const std::string& key, const std::string& mode) {
    start(key, mode);
    recorder_.await("ready");
  }
  // May be called again after the thread has been joined, which happens whenever a test stops or
  // joins the listener itself and TearDown follows.
  void stop() {
    if (!thread_.joinable()) return;
    // The run loop is null once a listener has ended, and then only the join is left to do.
    if (auto run_loop = listener_run_loop()) run_loop->stop();
    thread_.join();
  }
  // Waits until the taps are idle, so the actions caused by the event can be read as soon as this
  // returns. A failed ASSERT leaves only this helper; the calling test goes on.
  void send(TapEventType type, const TapEvent& event) {
    ASSERT_TRUE(taps_->inject(type, event));
    taps_->await_idle();
  }
  // Each case on a listener of its own, checking the actions after every step.
  void run_cases(const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) {
      SCOPED_TRACE(c.name);
      recorder_.clear();
      start_ready(c.key, c.mode);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        send(c.steps[i].type, c.steps[i].event);
        // Compares the whole history of the case after each step, so an extra action fails at the
        // step that caused it rather than at the end.
        EXPECT_EQ(recorder_.actions(), c.steps[i].actions) << "after step " << i;
      }
      // Joins the thread, so this case's "ended" is listed before the next round clears the
      // recorder.
      stop();
    }
  }

  std::shared_ptr<platform::SimEventTaps> taps_ = std::make_shared<platform::SimEventTaps>();
  std::shared_ptr<HotkeyState> hotkey_;
  // Off by default, so presses ask for dictation. The listener thread shares this object and
  // follows later changes to it.
  std::shared_ptr<std::atomic<bool>> probe_ = std::make_shared<std::atomic<bool>>(false);
  Recorder recorder_;
  std::thread thread_;
  LogCapture log_;
};

// In the toggle cases the second press becomes a stop because the first "start" set the recording
// flag. In the case with left Control held, the right key's release leaves the shared bit set
// (kLeftControl), so the stop must come from the missing right-side bit; the later release of left
// Control adds nothing.
TEST_F(Listener, EachKeyAnswersInBothModes) {
  run_cases({
      {"F8 held: one start despite repeats, a stop on release", "F8", "push-to-talk",
       {down(code::f8, {"start"}), repeat(code::f8, {"start"}), repeat(code::f8, {"start"}),
        up(code::f8, {"start", "stop"})}},
      {"F8 toggle: presses start and stop, repeats and releases do nothing", "F8", "toggle",
       {down(code::f8, {"start"}), repeat(code::f8, {"start"}), up(code::f8, {"start"}),
        down(code::f8, {"start", "stop"}), up(code::f8, {"start", "stop"})}},
      {"MetaRight held", "MetaRight", "push-to-talk",
       {modifier(code::right_command, kRightCommand, {"start"}),
        modifier(code::right_command, 0, {"start", "stop"})}},
      {"MetaRight toggle: releases between the presses do nothing", "MetaRight", "toggle",
       {modifier(code::right_command, kRightCommand, {"start"}),
        modifier(code::right_command, 0, {"start"}),
        modifier(code::right_command, kRightCommand, {"start", "stop"}),
        modifier(code::right_command, 0, {"start", "stop"})}},
      {"ControlRight held", "ControlRight", "push-to-talk",
       {modifier(code::right_control, kRightControl, {"start"}),
        modifier(code::right_control, 0, {"start", "stop"})}},
      {"ControlRight ignores right Command, left Control and F8", "ControlRight",
       "push-to-talk",
       {modifier(code::right_command, kRightCommand, {}),
        modifier(code::left_control, kLeftControl, {}), down(code::f8, {}),
        modifier(code::right_command, kLeftControl, {})}},
      // The group bit stays set while left Control is held.
      {"ControlRight released while left Control is held", "ControlRight", "push-to-talk",
       {modifier(code::left_control, kLeftControl, {}),
        modifier(code::right_control, kLeftControl | kRightControl, {"start"}),
        modifier(code::right_control, kLeftControl, {"start", "stop"}),
        modifier(code::left_control, 0, {"start", "stop"})}},
      {"AltGr held: either Option key", "AltGr", "push-to-talk",
       {modifier(code::left_option, kLeftOption, {"start"}),
        modifier(code::left_option, 0, {"start", "stop"}),
        modifier(code::right_option, kRightOption, {"start", "stop", "start"}),
        modifier(code::right_option, 0, {"start", "stop", "start", "stop"})}},
      {"AltGr toggle: started by one Option key, stopped by the other", "AltGr", "toggle",
       {modifier(code::right_option, kRightOption, {"start"}),
        modifier(code::right_option, 0, {"start"}),
        modifier(code::left_option, kLeftOption, {"start", "stop"}),
        modifier(code::left_option, 0, {"start", "stop"})}},
      {"AltGr ignores the other modifiers and keys", "AltGr", "push-to-talk",
       {modifier(code::left_control, kLeftControl, {}), modifier(code::left_control, 0, {}),
        modifier(code::right_command, kRightCommand, {}), down(code::other, {}),
        up(code::other, {})}},
  });
}

// With both keys down, the second press adds no second start. Releasing one leaves the other's
// bits set, for example kLeftOption after the right key goes up, yet dictation stops there. The
// last release then finds nothing to stop, so the list stays {"start", "stop"}.
TEST_F(Listener, BothOptionKeysHeldStopWhenEitherIsReleased) {
  run_cases({
      {"the right one released first", "AltGr", "push-to-talk",
       {modifier(code::left_option, kLeftOption, {"start"}),
        modifier(code::right_option, kBothOptions, {"start"}),
        modifier(code::right_option, kLeftOption, {"start", "stop"}),
        modifier(code::left_option, 0, {"start", "stop"})}},
      {"the left one released first", "AltGr", "push-to-talk",
       {modifier(code::left_option, kLeftOption, {"start"}),
        modifier(code::right_option, kBothOptions, {"start"}),
        modifier(code::left_option, kRightOption, {"start", "stop"}),
        modifier(code::right_option, 0, {"start", "stop"})}},
  });
}

// Two presses give two probes, and their releases give nothing. Clearing the flag takes effect on
// the running listener: the next press is a start, with no new thread needed.
TEST_F(Listener, ProbeModeReportsEachPressAndStartsNothing) {
  probe_->store(true);
  start_ready("F8", "push-to-talk");
  for (int i = 0; i < 2; ++i) {
    send(TapEventType::key_down, key_event(code::f8));
    send(TapEventType::key_up, key_event(code::f8));
  }
  EXPECT_EQ(recorder_.actions(), (std::vector<std::string>{"probe", "probe"}));
  probe_->store(false);
  send(TapEventType::key_down, key_event(code::f8));
  EXPECT_EQ(recorder_.actions(), (std::vector<std::string>{"probe", "probe", "start"}));
}

// F8 is still down when the key changes, and its release no longer counts for the new key. The
// stop therefore comes with the next event of whatever key, here one that is neither F8 nor
// Option. The late F8 release must not add a second stop.
TEST_F(Listener, ChangingTheKeyStopsWhatTheOldKeyStarted) {
  start_ready("F8", "push-to-talk");
  send(TapEventType::key_down, key_event(code::f8));
  apply_hotkey_settings(*hotkey_, "AltGr", "push-to-talk");
  // Any key event at all.
  send(TapEventType::key_down, key_event(code::other));
  EXPECT_EQ(recorder_.actions(), (std::vector<std::string>{"start", "stop"}));
  send(TapEventType::key_up, key_event(code::f8));
  EXPECT_EQ(recorder_.actions(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(Listener, ADisabledTapIsEnabledAgainOncePerNotice) {
  start_ready("F8", "push-to-talk");
  // Taken as a baseline, because the listener may have enabled the tap while registering it. Only
  // the two enables after this point are being checked.
  const int enables = taps_->enables();
  send(TapEventType::disabled_by_timeout, {});
  send(TapEventType::disabled_by_user_input, {});
  EXPECT_EQ(taps_->enables(), enables + 2);
  // The lines are counted because a mere search would pass with one warning for two notices.
  int warnings = 0;
  for (const auto& line : log_.lines()) {
    if (line.target == "velquin_lib::hotkey" &&
        line.text == "EventTap reativado após desabilitação pelo sistema.")
      ++warnings;
  }
  EXPECT_EQ(warnings, 2);
  // After both notices the same listener must still answer its key.
  send(TapEventType::key_down, key_event(code::f8));
  EXPECT_EQ(recorder_.actions(), std::vector<std::string>{"start"});
}

TEST_F(Listener, ReportsAndLogLinesOfARegisteredTapThatEnds) {
  start_ready("F8", "push-to-talk");
  // Joining first means that the "ended" report and the closing log line are both in place before
  // the checks read them.
  stop();
  EXPECT_EQ(recorder_.all(), (std::vector<std::string>{"ready", "ended"}));
  // The listener must withdraw its run loop on the way out, since `stop` and `end_listener` take a
  // non-null one as a loop that can be stopped.
  EXPECT_EQ(listener_run_loop(), nullptr);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib::hotkey",
                            "Iniciando listener de atalho no macOS (CGEventTap)..."));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib::hotkey",
                            "EventTap de atalho registrado no runloop."));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "velquin_lib::hotkey", "EventTap de atalho encerrou."));
}

TEST_F(Listener, ATapThatCannotBeMadeReportsOnceAndEnds) {
  // Must be set before the thread starts, as the listener makes its tap on its own without further
  // prompting.
  taps_->set_tap_available(false);
  start("F8", "push-to-talk");
  // No stop is needed: the listener returns by itself after the failure, so the join finishes. The
  // single "ended" is the whole list, with no "ready" before it.
  thread_.join();
  EXPECT_EQ(recorder_.all(), std::vector<std::string>{"ended"});
  EXPECT_TRUE(log_.contains(
      spdlog::level::warn, "velquin_lib::hotkey",
      "Não foi possível registrar o EventTap (()). A tecla global precisa de Monitoramento de "
      "Entrada para este app. A Acessibilidade é só para colar."));
}

// Differs from a missing tap in the log, where the level is error instead of warning, but the
// caller gets the same single "ended".
TEST_F(Listener, ARunLoopThatCannotBeMadeReportsOnceAndEnds) {
  taps_->set_run_loop_available(false);
  start("F8", "push-to-talk");
  thread_.join();
  EXPECT_EQ(recorder_.all(), std::vector<std::string>{"ended"});
  EXPECT_TRUE(log_.contains(spdlog::level::err, "velquin_lib::hotkey",
                            "Falha ao criar runloop source para EventTap."));
}

// ---- life cycle -----------------------------------------------------------

class LifeCycle : public ::testing::Test {
 protected:
  // The simulated taps and permissions go in before a test can call `ensure_hotkey_listener`,
  // which depends on both.
  void SetUp() override {
    platform::install_event_taps(taps_);
    platform::install_permissions(permissions_);
    app_ = std::make_shared<testing::FakeApp>();
    state_ = app_->state();
    testing::put_model(testing::ModelFile::valid);
  }
  void TearDown() override {
    // Comes first because ending the listener needs the app, which still has to run its final
    // report, and the taps it was started on.
    end_listener();
    platform::install_event_taps(nullptr);
    platform::install_permissions(nullptr);
  }

  // Runs posted closures until the report that leaves the flags at
  // `registered` has been handled, its status refresh included: a report
  // stores the flags before it posts the refresh, so flags that already
  // show the state say nothing about the refresh.
  void await_registered(bool registered) {
    // The body runs before the first check, so at least one closure is handled even if both flags
    // already match. Call it only when a report is on its way.
    do {
      app_->run_posted(1);
    } while (state_->key_registered->load() != registered ||
             state_->listener_active->load() != registered);
  }
  void end_listener() {
    // Covers the tests that never started a listener or whose listener has already reported its
    // end.
    if (!state_->listener_active->load()) return;
    while (!listener_run_loop()) app_->run_posted(1);
    // The stop only asks the loop to end. Waiting for the false report as well leaves no status
    // refresh behind for the app.
    listener_run_loop()->stop();
    await_registered(false);
  }

  // A press and release of F8 through the listener.
  void press_f8() {
    // Each event is handled before the next is sent, so the release cannot overtake the press.
    // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here would otherwise
    // not end the test.
    for (TapEventType type : {TapEventType::key_down, TapEventType::key_up}) {
      ASSERT_TRUE(taps_->inject(type, key_event(code::f8)));
      taps_->await_idle();
    }
  }
  // The dictation actions the main thread ran, in order.
  Actions key_actions() {
    // The log is the witness here: the two messages are written when the main thread runs an
    // action, not when the key is pressed. An action still waiting in the queue is therefore not
    // counted.
    Actions out;
    for (const auto& line : log_.lines()) {
      if (line.target == "velquin_lib" &&
          (line.text == "Atalho: iniciar ditado" || line.text == "Atalho: parar ditado")) {
        out.push_back(line.text);
      }
    }
    return out;
  }
  // Runs posted closures until `count` dictation actions have run.
  void await_key_actions(size_t count) {
    while (key_actions().size() < count) app_->run_posted(1);
  }

  // Declared first and so destroyed last, after the state and the app that use the isolated
  // directories.
  testing::IsolatedHome home_;
  std::shared_ptr<platform::SimEventTaps> taps_ = std::make_shared<platform::SimEventTaps>();
  std::shared_ptr<platform::SimPermissions> permissions_ =
      std::make_shared<platform::SimPermissions>();
  std::shared_ptr<testing::FakeApp> app_;
  std::shared_ptr<AppState> state_;
  LogCapture log_;
};

// The second call comes before any report has been handled, so the active flag must be set by the
// first call itself and not by the listener's "ready". The generation staying at 1 shows that the
// second call began nothing.
TEST_F(LifeCycle, TwoCallsStartOneListener) {
  ensure_hotkey_listener(*app_);
  ensure_hotkey_listener(*app_);
  EXPECT_TRUE(state_->listener_active->load());
  EXPECT_EQ(state_->listener_generation.load(), 1u);
  await_registered(true);
  EXPECT_EQ(taps_->taps_created(), 1);
  EXPECT_EQ(state_->status_code.load(), 9);
}

TEST_F(LifeCycle, AFailedTapClearsTheFlagsAndTheNextCallTriesAgain) {
  taps_->set_tap_available(false);
  ensure_hotkey_listener(*app_);
  // The failed listener's report is the only closure to run: it clears both flags and refreshes
  // the status. With the active flag cleared, the next call is free to start generation 2.
  app_->run_posted(1);
  EXPECT_FALSE(state_->listener_active->load());
  EXPECT_FALSE(state_->key_registered->load());
  EXPECT_EQ(state_->status_code.load(), 6);

  taps_->set_tap_available(true);
  ensure_hotkey_listener(*app_);
  EXPECT_EQ(state_->listener_generation.load(), 2u);
  await_registered(true);
}

TEST_F(LifeCycle, LosingThePermissionStopsTheListenerAndRegainingItStartsANewOne) {
  ensure_hotkey_listener(*app_);
  await_registered(true);

  permissions_->set_listen_event_access(false);
  ensure_hotkey_listener(*app_);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "velquin_lib",
                            "Monitoramento de Entrada ausente; encerrando o listener da tecla."));
  // The call above only asks the listener to stop; the flags fall when its last report is handled.
  // Without this wait the active flag could still be set and the next call would start nothing, as
  // with two calls in a row.
  await_registered(false);

  permissions_->set_listen_event_access(true);
  ensure_hotkey_listener(*app_);
  EXPECT_EQ(state_->listener_generation.load(), 2u);
  await_registered(true);
  EXPECT_EQ(taps_->taps_created(), 2);
}

TEST_F(LifeCycle, WithoutPermissionAndListenerNothingHappens) {
  permissions_->set_listen_event_access(false);
  ensure_hotkey_listener(*app_);
  EXPECT_FALSE(state_->listener_active->load());
  EXPECT_EQ(state_->listener_generation.load(), 0u);
  EXPECT_EQ(taps_->taps_created(), 0);
  // No warning either: the message about a missing permission belongs to stopping a listener that
  // is running.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LifeCycle, AnOldListenersReportIsIgnored) {
  ensure_hotkey_listener(*app_);
  await_registered(true);
  // The running listener is generation 1, so a report for generation 0 comes from an earlier one.
  // Had it been accepted, its false would have cleared both flags; the empty queue shows that it
  // caused no status refresh either.
  on_listener_ready(*app_, 0, false);
  EXPECT_TRUE(state_->key_registered->load());
  EXPECT_TRUE(state_->listener_active->load());
  EXPECT_EQ(app_->posted_count(), 0u);
}

TEST_F(LifeCycle, KeyPressesReachTheMainThreadAsDictationActions) {
  ensure_hotkey_listener(*app_);
  await_registered(true);
  // Changes the key state that the running listener shares, so the new key and mode apply without
  // a restart.
  apply_hotkey_settings(*state_->hotkey, "F8", "push-to-talk");
  ASSERT_TRUE(taps_->inject(TapEventType::key_down, key_event(code::f8)));
  taps_->await_idle();
  ASSERT_TRUE(taps_->inject(TapEventType::key_up, key_event(code::f8)));
  taps_->await_idle();
  // The start fails (nobody serves the audio queue); the stop then has
  // nothing to finish.
  app_->run_posted(2);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib", "Atalho: iniciar ditado"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib", "Atalho: parar ditado"));
}

// The listener must decide by the recording flag and not by counting its own presses. The first
// press starts, the menu stops and the flag falls, so the second press has to start again; with
// the flag set once more, the third one stops. Counting presses would have made the second a stop.
TEST_F(LifeCycle, AToggleDictationStoppedFromTheMenuIsStartedAgainByTheNextPress) {
  ensure_hotkey_listener(*app_);
  await_registered(true);
  apply_hotkey_settings(*state_->hotkey, "F8", "toggle");
  ASSERT_NO_FATAL_FAILURE(press_f8());
  // Waits for the action to run on the main thread before the flag is changed, so the steps keep
  // the order of a real dictation.
  await_key_actions(1);
  // Nobody serves this state's audio queue: the test plays the audio worker,
  // whose Start sets the recording flag and whose Stop clears it.
  state_->is_recording->store(true);
  on_tray_menu_event(*app_, "record");
  state_->is_recording->store(false);

  ASSERT_NO_FATAL_FAILURE(press_f8());
  await_key_actions(2);
  state_->is_recording->store(true);
  ASSERT_NO_FATAL_FAILURE(press_f8());
  await_key_actions(3);
  EXPECT_EQ(key_actions(),
            (Actions{"Atalho: iniciar ditado", "Atalho: iniciar ditado", "Atalho: parar ditado"}));
}

TEST_F(LifeCycle, ProbeReachesThePagesAsAnEvent) {
  // Set before the listener starts, so even its first press is reported as a probe and starts no
  // dictation.
  set_hotkey_observe(*state_, true);
  ensure_hotkey_listener(*app_);
  await_registered(true);
  apply_hotkey_settings(*state_->hotkey, "F8", "toggle");
  ASSERT_TRUE(taps_->inject(TapEventType::key_down, key_event(code::f8)));
  taps_->await_idle();
  app_->run_posted(1);
  bool probed = false;
  // `&&` binds tighter than `|=`, so one event must have both the name and the null payload. Other
  // events may be in the list as well, which is why each one is looked at.
  for (const auto& e : app_->events()) probed |= e.event == "hotkey-probe" && e.payload.is_null();
  EXPECT_TRUE(probed);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "velquin_lib", "Atalho: tecla reconhecida no teste."));
  set_hotkey_observe(*state_, false);
}

}  // namespace
}  // namespace velquin
