#pragma once
// The web-view application shell: the GTK main loop, web-view windows by
// label, the built-in pages served on the app scheme, the page interface and
// events. GTK and WebKit stay behind this header (pimpl).
//
// Threading contract
// - The main thread is the thread that called Shell::create; it must also
//   call run(). GTK and WebKit are touched only there.
// - Any thread: post_to_main, quit, emit, window(), window_labels(), every
//   Window operation and query, create_window, monitors and cursor queries.
//   * Operations (show, hide, centre, set_position, ...) asked for from
//     another thread are posted to the main thread and return at once: their
//     Result then only tells whether the window existed when asked; the
//     operation's own failure is not reported.
//   * Queries (is_visible, inner_size, monitors, ...) and create_window
//     asked for from another thread wait for the main thread's answer. On the
//     main thread they run directly, so they never deadlock there. Before
//     run() a query from another thread waits for the loop to start; once
//     run() has returned, queries fail with "the shell is gone" and posts
//     are dropped.
// - Callbacks the shell makes (the command handler, the setup callback,
//   close-request handlers, posted closures) run on the main thread; an
//   exception escaping one is caught and logged (target "velquin_lib::shell").
//
// The page interface. Every app page (top frame) gets a frozen global object
// `window.__VELQUIN__` with exactly two members:
//   invoke(name, args) -> Promise: resolves with the command's JSON result,
//                         rejects with the message text; raw bytes (an
//                         ArrayBuffer or typed array) as `args` reach the
//                         dispatcher as a bytes payload;
//   listen(event, handler) -> unlisten(): handler(payload) for each event
//                         of that name; calling unlisten() removes it.
// Calls carry a per-launch key; the shell answers a call from a page that is
// not on the app scheme, from a window outside the allowed labels, without
// the key or malformed, with an error, without reaching the dispatcher.
//
// Pages are served at velquin://localhost/<key>, e.g.
// "velquin://localhost/overlay.html". Navigation to any other scheme or
// origin, and every new-window request, is refused.

#include "shell/assets.h"
#include "shell/command.h"
#include "shell/event_emitter.h"
#include "util/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velquin::shell {

inline constexpr const char* kAppScheme = "velquin";
inline constexpr const char* kAppHost = "localhost";

// "velquin://localhost/" + page, page given without a leading slash.
std::string app_url(const std::string& page);

struct Identity {
  std::string product_name = "Velquin";
  std::string identifier = "com.brenmoor.velquin";
  std::string version = "0.3.2";
};

struct WindowDescription {
  std::string label;
  std::string page;   // asset path without leading slash: "settings.html"
  std::string title;
  int width = 800;    // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool focusable = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  // RGBA visual when the screen has one, page background alpha 0. Such a
  // window takes clicks only on the boxes of its page body's elements: what
  // lies under its transparent rest stays within reach.
  bool transparent = false;
  bool shadow = true;         // X11 window managers draw no shadow for undecorated windows
  bool visible = true;        // shown at creation
};

struct AppDescription {
  Identity identity;
  std::vector<WindowDescription> windows;                 // created, in order, when the shell is built
  std::vector<std::uint8_t> default_window_icon;   // PNG (or ICNS) bytes; empty = none
  AssetTable assets;                               // the pages served on the app scheme
  std::vector<std::string> page_interface_windows; // labels whose pages may use the page interface
};

struct ShellOptions {
  // Lets WebKitWebDriver drive the shell: automation is allowed on the web
  // context and every view the driver asks for becomes a window labelled
  // "automation-<n>" whose page has the page interface.
  bool automation = false;
  // Where the pages' local storage and caches live, so what a page stores
  // survives a restart; empty: WebKit's own default folders.
  std::filesystem::path website_data_dir;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LogicalSize {
  int width = 0;
  int height = 0;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;   // the part not covered by panels
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

class Shell;
namespace detail {
struct Core;
}

// A window by label. Copyable and cheap; it does not keep the window alive.
// Every member may be called from any thread (see the contract above); on a
// window that no longer exists each returns the error "window {label} not
// found".
class Window {
 public:
  const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> center() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;   // present the window and give it the keyboard focus
  Result<void> set_icon(std::span<const std::uint8_t> image) const;  // PNG or ICNS bytes
  Result<void> set_position(PhysicalPosition position) const;
  Result<void> set_focusable(bool focusable) const;
  Result<void> set_always_on_top(bool on_top) const;
  Result<void> set_visible_on_all_workspaces(bool visible) const;
  // For a window that is not resizable: where the work area of its monitor
  // is smaller than the window's own size (its frame included, once the
  // window manager has told it), the window shrinks to the work area and its
  // page scrolls within; where the work area is large enough, the window has
  // its own size again.
  Result<void> fit_to_work_area() const;

  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<LogicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  // A transparent window: what its page draws, the smallest rectangle round
  // the boxes that take its clicks, inside the window. An error while the
  // page has drawn nothing, and for other windows.
  Result<PhysicalRect> content_bounds() const;

  // What the window manager is asked for; for tests and diagnostics.
  struct Attributes {
    bool decorated = true;
    bool accepts_focus = true;
    bool keep_above = false;
    bool skip_taskbar = false;
    bool sticky = false;
    bool resizable = true;
    bool rgba_visual = false;
    std::string title;
    std::string url;
  };
  Result<Attributes> attributes() const;

  // Runs on the main thread when the user or window manager asks to close
  // the window; return true to keep the window (the app hides it instead).
  // Without a handler the window closes and its label is freed.
  Result<void> on_close_requested(std::function<bool(Window&)> handler) const;

 private:
  friend class Shell;
  friend struct detail::Core;
  Window(std::weak_ptr<detail::Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

  std::weak_ptr<detail::Core> core_;
  std::string label_;
};

// A handle for posting closures to the main thread that stays valid after
// the shell is gone (posts are then dropped silently). Copyable.
class MainPoster {
 public:
  MainPoster() = default;
  // False when the shell is gone and the closure was dropped.
  bool post(std::function<void()> closure) const;

 private:
  friend class Shell;
  explicit MainPoster(std::weak_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::weak_ptr<detail::Core> core_;
};

class Shell final : public EventEmitter {
 public:
  using SetupCallback = std::function<void(Shell&)>;

  // Builds the shell on the calling thread, which becomes the main thread:
  // initialises GTK, registers the app scheme, creates the description's
  // windows. Fails with "Velquin needs an X11 session (DISPLAY is not set)"
  // without a display, and on Wayland-only sessions. `setup` runs exactly
  // once on the main thread once run() has started the loop.
  static Result<std::unique_ptr<Shell>> create(AppDescription description, ShellOptions options,
                                               CommandHandler handler, SetupCallback setup);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Main thread only, once. Runs the GTK main loop until quit(); returns
  // its code once what was posted before the end has run and every app page
  // has taken in the replies and events sent to it (a few seconds at most,
  // for a page that hangs). Calls left unanswered then stay unsettled.
  int run();
  // Any thread. Ends the loop; run() returns `code`.
  void quit(int code);

  // Any thread. Runs `closure` on the main thread; dropped silently when the
  // shell is gone. An exception from the closure is caught and logged.
  void post_to_main(std::function<void()> closure);
  MainPoster main_poster() const;
  bool on_main_thread() const;

  // Any thread. Delivered on the main thread to every window's listeners of
  // `event`; the payload reaches the page as JSON data, never as script.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  // An emitter for workers that may outlive the shell: the same delivery,
  // and events emitted after the shell is gone are dropped. Any thread.
  std::shared_ptr<EventEmitter> emitter() const;

  // Any thread (waits when not on the main thread). Fails when the label is
  // taken.
  Result<Window> create_window(const WindowDescription& window_description);
  std::optional<Window> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;

  Result<std::vector<Monitor>> monitors() const;
  Result<Monitor> primary_monitor() const;
  Result<PhysicalPosition> cursor_position() const;

  const AppDescription& description() const;
  const ShellOptions& options() const;

 private:
  explicit Shell(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace velquin::shell
