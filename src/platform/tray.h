#pragma once
// The menu-bar icon (a status icon in the X11 system tray): picture, tooltip,
// a left-click action and a menu of text items whose texts change.
//
// Linux: GtkStatusIcon, whose tooltip and button events the Ayatana
// indicator lacks. A left click acts on the release of the button, once per
// click; the menu opens on a right click.
//
// Threading: create on the main thread. Setters may be called from any
// thread; from another thread they are carried to the main loop and return at
// once. `state()` reads on the main thread only. Handlers run on the main
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"

namespace velquin::platform {

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;

  static TrayMenuEntry separator() { return {}; }
  bool is_separator() const { return id.empty(); }
  bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayIconDescription {
  std::string id;
  std::vector<std::uint8_t> png;
  // Drawn in the menu bar's own colours on a Mac; X11 trays show the
  // picture as it is.
  bool template_image = false;
  std::vector<TrayMenuEntry> menu;
  // Whether a left click opens the menu instead of calling on_left_click.
  bool menu_on_left_click = false;
  std::function<void()> on_left_click;
  std::function<void(const std::string& item_id)> on_menu_item;
};

// What the icon shows, for tests and diagnostics.
struct TrayIconState {
  std::string tooltip;
  std::string title;
  std::vector<TrayMenuEntry> menu;
  bool has_picture = false;
  // Whether a system tray is there to take the icon. Without one (a desktop
  // with no XEmbed tray, such as GNOME without its tray extension) the icon
  // exists but nobody shows it.
  bool tray_present = false;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual void set_tooltip(std::string text) = 0;
  // The text beside the icon; X11 trays have none, so Linux keeps it only.
  virtual void set_title(std::string text) = 0;
  // Unknown ids are ignored.
  virtual void set_item_text(const std::string& item_id, std::string text) = 0;
  virtual void set_item_enabled(const std::string& item_id, bool enabled) = 0;
  virtual TrayIconState state() const = 0;
};

// Fails with the reason when the picture cannot be decoded.
Result<std::shared_ptr<TrayIcon>> create_gtk_tray_icon(TrayIconDescription icon_description);

// Records everything; `click` and `choose` stand in for the user.
class SimTrayIcon final : public TrayIcon {
 public:
  explicit SimTrayIcon(TrayIconDescription icon_description, bool tray_present = true);

  const std::string& id() const override { return description_.id; }
  void set_tooltip(std::string text) override;
  void set_title(std::string text) override;
  void set_item_text(const std::string& item_id, std::string text) override;
  void set_item_enabled(const std::string& item_id, bool enabled) override;
  TrayIconState state() const override;

  // Every tooltip set, in order.
  std::vector<std::string> tooltips() const;
  void click();
  void choose(const std::string& item_id);

 private:
  mutable std::mutex mutex_;
  TrayIconDescription description_;
  TrayIconState state_;
  std::vector<std::string> tooltips_;
};

// The icons the application has built, by id. Any thread.
void register_tray_icon(std::shared_ptr<TrayIcon> icon);
std::shared_ptr<TrayIcon> registered_tray_icon(const std::string& id);
void unregister_tray_icon(const std::string& id);

}  // namespace velquin::platform
