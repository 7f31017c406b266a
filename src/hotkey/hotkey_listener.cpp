/*
 * Turns key events seen on macOS into dictation starts and stops. hotkey_listener builds a
 * context, creates the tap and blocks in its run loop; each tap event goes through hotkey_event,
 * which filters by key, tells press from release and updates key_down and started before it calls
 * a callback. The dispatch functions then carry the request to the main thread. The run loop sits
 * in one process-wide cell, so another thread can stop the listener.
 */
#include "hotkey/hotkey_listener.h"

#include <algorithm>

#include "dictation/dictation.h"
#include "util/logging.h"

namespace velquin {

namespace {

using platform::TapEventType;

std::shared_ptr<spdlog::logger> thread_log() { return logging::get("velquin_lib::hotkey"); }

Locked<std::shared_ptr<platform::RunLoop>>& run_loop_cell() {
  static Locked<std::shared_ptr<platform::RunLoop>> cell;
  return cell;
}

void publish_run_loop(std::shared_ptr<platform::RunLoop> run_loop) {
  // Holds only a pointer replaced whole; a poisoned cell is still usable.
  auto guard = run_loop_cell().lock();
  *guard = std::move(run_loop);
}

// Withdraws the run loop only when it is still this listener's.
void withdraw_run_loop(const std::shared_ptr<platform::RunLoop>& run_loop) {
  // A newer listener may already have published its own loop here; clearing the cell blindly would
  // leave that one out of reach for a stop.
  auto guard = run_loop_cell().lock();
  if (*guard == run_loop) guard->reset();
}

// Falls back to AltGr when no name is set or the lock is poisoned, so some key still answers.
std::string current_key_name(HotkeyState& hotkey) {
  auto guard = hotkey.key_name.lock();
  if (!guard || !*guard) return "AltGr";
  return **guard;
}

void call(const std::function<void()>& callback) {
  if (callback) callback();
}

}  // namespace

// An empty list matches no key code, so under an unknown name hotkey_event drops each key event.
// AltGr answers to two physical keys, and both feed the same key_down flag.
std::vector<std::int64_t> hotkey_codes(const std::string& key_name) {
  namespace code = platform::keycode;
  if (key_name == "F8") return {code::f8};
  if (key_name == "MetaRight") return {code::right_command};
  if (key_name == "ControlRight") return {code::right_control};
  if (key_name == "AltGr") return {code::right_option, code::left_option};
  return {};
}

void hotkey_event(ListenerContext& context, TapEventType type, const platform::TapEvent& event) {
  // These two types report on the tap, not on a key, so they are handled before any key lookup. A
  // disabled tap delivers no key events until it is enabled again.
  if (type == TapEventType::disabled_by_timeout || type == TapEventType::disabled_by_user_input) {
    if (platform::EventTap* tap = context.tap.load(std::memory_order_acquire)) {
      tap->set_enabled(true);
      thread_log()->warn("EventTap reativado após desabilitação pelo sistema.");
    }
    return;
  }

  const std::string key_name = current_key_name(*context.hotkey);
  const bool hold = context.hotkey->hold.load();

  {
    // A key change ends what the old key began: the old key's release no longer matches the codes
    // below, so in hold mode its stop would never come. The stored name starts empty, so the first
    // event also lands here, but with started still false no stop is sent. The event is then
    // judged against the new key.
    auto last = context.last_key_name.lock();
    if (last && *last != key_name) {
      *last = key_name;
      context.key_down.store(false, std::memory_order_release);
      if (context.started.load(std::memory_order_acquire)) {
        context.started.store(false, std::memory_order_release);
        call(context.callbacks.stop);
      }
    }
  }

  const std::vector<std::int64_t> codes = hotkey_codes(key_name);
  if (std::find(codes.begin(), codes.end(), event.keycode) == codes.end()) return;

  bool pressed = false;
  if (key_name == "F8") {
    if (event.autorepeat != 0) return;
    if (type == TapEventType::key_down) {
      pressed = true;
    } else if (type != TapEventType::key_up) {
      return;
    }
  } else {
    if (type != TapEventType::flags_changed) return;
    // Modifier keys send flags_changed for press and release alike, so the key's own flag bit
    // gives the direction.
    pressed = (event.flags & platform::device_flag_of(event.keycode)) != 0;
  }

  if (context.probe_mode && context.probe_mode->load()) {
    if (pressed) call(context.callbacks.probe);
    return;
  }

  const bool down = context.key_down.load(std::memory_order_acquire);
  // Hold mode acts on changes only: a press while key_down is false starts, a release while it is
  // true stops, and a repeated report of either does nothing.
  if (hold) {
    if (pressed && !down) {
      context.key_down.store(true, std::memory_order_release);
      context.started.store(true, std::memory_order_release);
      call(context.callbacks.start);
    } else if (!pressed && down) {
      context.key_down.store(false, std::memory_order_release);
      context.started.store(false, std::memory_order_release);
      call(context.callbacks.stop);
    }
    return;
  }
  // Toggle mode acts on presses; a release only rearms the key. Press, release, press gives start,
  // nothing, stop while recording is on; if it is off by the second press, start is sent again and
  // started stays true.
  if (!pressed) {
    context.key_down.store(false, std::memory_order_release);
    return;
  }
  if (down) return;
  context.key_down.store(true, std::memory_order_release);
  // A stop with nothing recording would do nothing and cost the user a press.
  if (context.started.load(std::memory_order_acquire) && context.recording->load()) {
    context.started.store(false, std::memory_order_release);
    call(context.callbacks.stop);
  } else {
    context.started.store(true, std::memory_order_release);
    call(context.callbacks.start);
  }
}

void hotkey_listener(std::shared_ptr<HotkeyState> hotkey,
                     std::shared_ptr<std::atomic<bool>> probe_mode,
                     std::shared_ptr<const std::atomic<bool>> recording,
                     HotkeyCallbacks callbacks) {
  auto log = thread_log();
  log->info("Iniciando listener de atalho no macOS (CGEventTap)...");

  auto context = std::make_shared<ListenerContext>();
  context->hotkey = std::move(hotkey);
  context->probe_mode = std::move(probe_mode);
  context->recording = std::move(recording);
  context->callbacks = std::move(callbacks);
  const std::function<void(bool)> ready = context->callbacks.ready;
  auto report = [&ready](bool ok) {
    if (ready) ready(ok);
  };

  std::unique_ptr<platform::EventTap> tap = platform::event_taps()->create_listen_tap(
      platform::kKeyDownMask | platform::kKeyUpMask | platform::kFlagsChangedMask,
      [context](TapEventType type, const platform::TapEvent& event) {
        hotkey_event(*context, type, event);
      });
  if (!tap) {
    log->warn(
        "Não foi possível registrar o EventTap ({}). A tecla global precisa de Monitoramento de "
        "Entrada para este app. A Acessibilidade é só para colar.",
        "()");
    report(false);
    return;
  }

  context->tap.store(tap.get(), std::memory_order_release);
  if (std::shared_ptr<platform::RunLoop> run_loop = tap->create_run_loop()) {
    tap->set_enabled(true);
    // Published before the line, so whoever reads the line can stop it.
    publish_run_loop(run_loop);
    log->info("EventTap de atalho registrado no runloop.");
    report(true);
    // Blocks this thread until the loop ends, for example when ensure_hotkey_listener stops it;
    // what follows is the shutdown path.
    run_loop->run();
    withdraw_run_loop(run_loop);
    log->warn("EventTap de atalho encerrou.");
  } else {
    log->error("Falha ao criar runloop source para EventTap.");
  }

  // Cleared before the tap is destroyed, so the context never points to a freed tap. The false
  // report comes last because it lets a new listener be started.
  context->tap.store(nullptr, std::memory_order_release);
  tap.reset();
  report(false);
}

std::shared_ptr<platform::RunLoop> listener_run_loop() {
  // Returns a shared copy, so the loop object outlives a withdrawal that happens while the caller
  // uses it.
  auto guard = run_loop_cell().lock();
  return *guard;
}

void dispatch_dictation_action(AppHandle& app, std::uint8_t action) {
  // The posted task holds its own reference, so the app still exists when the main thread gets to
  // it.
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  const bool posted =
      app.post_to_main([handle, action] { run_dictation_action(*handle, action); });
  if (!posted) {
    logging::lib()->error("Falha ao despachar ditado na main thread: {}", "the shell is gone");
  }
}

void on_hotkey_start(AppHandle& app) { dispatch_dictation_action(app, 1); }
void on_hotkey_stop(AppHandle& app) { dispatch_dictation_action(app, 0); }

void on_hotkey_probe(AppHandle& app) {
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  // A failed post means the loop has ended; nobody is left to tell.
  app.post_to_main([handle] { emit_hotkey_probe(*handle); });
}

void emit_hotkey_probe(AppHandle& app) {
  logging::lib()->info("Atalho: tecla reconhecida no teste.");
  app.emit(kHotkeyProbeEvent, nullptr);
}

void set_hotkey_observe(AppState& state, bool on) { state.probe_mode->store(on); }

}  // namespace velquin
