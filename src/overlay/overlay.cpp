/*
 * Shows and hides the capsule and tells its page what to draw. A show sends the payload first,
 * then places the window, takes the next number from a process-wide counter and makes the window
 * visible. A scheduled hide carries the number current when it was scheduled, waits on the
 * runtime, returns to the main thread and hides only if the number still matches. Scheduling
 * therefore has to come after the show it belongs to.
 */
#include "overlay/overlay.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "appstate/app_description.h"
#include "overlay/overlay_placement.h"
#include "util/logging.h"

namespace velquin {

namespace {

// Applied in milliseconds this is 946,080,000,000, which fits the signed count of the chrono
// duration whatever unsigned delay the caller passes.
constexpr std::uint64_t kLongestHideSeconds = 946'080'000;

// Bumped by every capsule shown, so a hide can tell whether it is still the
// capsule's own.
std::atomic<std::uint64_t>& capsules_shown() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

bool capsule_enabled(AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  // Without a state or a readable config the capsule counts as enabled, so notices still appear.
  if (!state) return true;
  auto config = state->config->lock();
  if (!config) return true;
  return config->show_overlay;
}

// Velquin's own windows on screen, which the capsule must not lie over.
std::vector<shell::PhysicalRect> own_windows_on_screen(AppHandle& app) {
  std::vector<shell::PhysicalRect> rects;
  for (const char* label : {kOnboardingLabel, kSettingsLabel}) {
    std::optional<shell::Window> window = app.window(label);
    if (!window) continue;
    Result<bool> shown = window->is_visible();
    if (!shown || !*shown) continue;
    Result<shell::PhysicalPosition> position = window->outer_position();
    Result<shell::PhysicalSize> size = window->outer_size();
    if (position && size) rects.push_back({*position, *size});
  }
  return rects;
}

void hide_if_current(AppHandle& app, std::uint64_t shown) {
  if (capsules_shown().load() == shown) {
    hide_overlay(app);
  } else {
    app.refresh_status();
  }
}

}  // namespace

nlohmann::ordered_json OverlayState::to_json() const {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["state"] = state;
  payload["text"] = text;
  if (delivery) payload["delivery"] = *delivery;
  return payload;
}

void emit_overlay_state(AppHandle& app, const OverlayState& payload) {
  app.emit(kOverlayStateEvent, payload.to_json());
}

void show_overlay_state(AppHandle& app, const std::string& state, const std::string& text,
                        bool force, std::optional<std::string> delivery) {
  // The page gets the state even when the setting keeps the window from being shown. That early
  // return also leaves the counter alone, so a hide pending for an earlier capsule still applies.
  const bool visible = force || capsule_enabled(app);
  emit_overlay_state(app, OverlayState{state, text, std::move(delivery)});
  if (!visible) {
    logging::lib()->info("aviso só na bandeja (cápsula desligada): {}", text);
    return;
  }
  std::optional<shell::Window> window = app.window(kOverlayLabel);
  if (!window) {
    logging::lib()->error("janela da cápsula ausente; aviso na bandeja: {}", text);
    return;
  }

  std::optional<shell::Monitor> monitor =
      choose_overlay_monitor(app.monitors(), app.cursor_position(), app.primary_monitor());
  if (monitor) {
    Result<shell::PhysicalSize> size = window->outer_size();
    Result<shell::PhysicalRect> body = window->content_bounds();
    const shell::PhysicalPosition position = overlay_position_clear_of(
        *monitor, size ? std::optional(*size) : std::nullopt,
        body ? std::optional(*body) : std::nullopt, own_windows_on_screen(app));
    (void)window->set_position(position);
  }
  (void)window->set_focusable(false);
  (void)window->set_always_on_top(true);
  (void)window->set_visible_on_all_workspaces(true);

  // Counted before the show, so earlier hides go stale even if showing fails. With the count at 4,
  // a pending hide holds 4; this makes it 5, and that hide then only refreshes the status.
  capsules_shown().fetch_add(1);
  Result<void> shown = window->show();
  if (!shown) {
    logging::lib()->error("cápsula não apareceu ({}): {}", shown.error(), text);
  } else {
    logging::lib()->info("cápsula visível: {}", text);
  }
}

void schedule_hide_overlay(AppHandle& app, std::uint64_t delay_ms) {
  hide_overlay_task(app, delay_ms, capsules_shown().load());
}

void hide_overlay_task(AppHandle& app, std::uint64_t delay_ms, std::uint64_t shown) {
  const std::chrono::milliseconds delay(std::min(delay_ms, kLongestHideSeconds * 1000));
  // The timer keeps only a weak reference: the handle owns the runtime.
  std::weak_ptr<AppHandle> weak = app.weak_from_this();
  app.run_after(delay, [weak, shown] {
    std::shared_ptr<AppHandle> handle = weak.lock();
    if (!handle) return;
    // The number is compared on the main thread, where shows also run, so no show can slip in
    // between the check and the hide.
    handle->post_to_main([handle, shown] { hide_if_current(*handle, shown); });
  });
}

void hide_overlay(AppHandle& app) {
  if (std::optional<shell::Window> window = app.window(kOverlayLabel)) (void)window->hide();
  emit_overlay_state(app, OverlayState{"idle", "", std::nullopt});
  app.refresh_status();
}

}  // namespace velquin
