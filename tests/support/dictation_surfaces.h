#pragma once
// What a dictation shows and delivers, recorded for tests on a FakeApp: the
// menu-bar icon "main" on a recording tray, the in-memory clipboard and
// keystrokes, and the capsule's states and hides.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_app.h"
#include "overlay/overlay.h"
#include "paste/paste.h"
#include "platform/paste.h"
#include "platform/tray.h"

namespace velquin::testing {

// Installed for its lifetime; a failed ggml assertion then does not start gdb.
class DictationSurfaces {
 public:
  DictationSurfaces() {
    platform::TrayIconDescription icon_description;
    icon_description.id = "main";
    tray = std::make_shared<platform::SimTrayIcon>(std::move(icon_description));
    platform::register_tray_icon(tray);
    install_paste_system(paste);
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
  }
  ~DictationSurfaces() {
    platform::unregister_tray_icon("main");
    install_paste_system(platform::make_linux_paste_system());
  }
  DictationSurfaces(const DictationSurfaces&) = delete;
  DictationSurfaces& operator=(const DictationSurfaces&) = delete;

  std::string last_tooltip() const {
    auto all = tray->tooltips();
    return all.empty() ? "" : all.back();
  }

  std::shared_ptr<platform::SimTrayIcon> tray;
  std::shared_ptr<platform::SimPasteSystem> paste = std::make_shared<platform::SimPasteSystem>();
};

// The overlay-state payloads `app` has sent so far.
inline std::vector<nlohmann::ordered_json> overlay_states(FakeApp& app) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : app.events()) {
    if (e.event == kOverlayStateEvent) out.push_back(e.payload);
  }
  return out;
}

// Moves `app`'s clock on by `span` and counts the capsule hides that came
// due by then: timers due at the same moment run in the order they were set,
// so once a marker set now for `span` has reached the main thread, every
// hide due by then has too.
inline int hides_after(FakeApp& app, std::chrono::milliseconds span) {
  auto hidden = [&app] {
    int count = 0;
    for (const auto& s : overlay_states(app)) count += s.dump() == R"({"state":"idle","text":""})";
    return count;
  };
  const int before = hidden();
  bool reached = false;
  app.run_after(span, [&app, &reached] { app.post_to_main([&reached] { reached = true; }); });
  app.clock.advance(span);
  while (!reached) app.run_posted(1);
  return hidden() - before;
}

}  // namespace velquin::testing
