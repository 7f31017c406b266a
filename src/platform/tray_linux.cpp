// The tray icon as a GtkStatusIcon. GTK marks it deprecated in favour of
// indicators, but indicators have neither a tooltip nor a left click.
#include <gtk/gtk.h>

#include <exception>
#include <map>
#include <thread>

#include "platform/tray.h"
#include "util/logging.h"

// X11's macros (None, Bool, ...) clash with other headers' names; they come last.
#include <gdk/gdkx.h>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace velquin::platform {

namespace {

// Runs `body` now on the main thread (the one that created the icon), or
// later on the main loop.
void on_main(std::thread::id main_thread, std::function<void()> body) {
  if (std::this_thread::get_id() == main_thread) {
    body();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& error) {
          logging::lib()->error("tray: {}", error.what());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(body)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Result<GdkPixbuf*> decode_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return make_error("the tray picture is empty");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool decoded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // Closing finishes the decoding; after a failed write it only cleans up.
  decoded = gdk_pixbuf_loader_close(loader, decoded ? &error : nullptr) && decoded;
  if (!decoded) {
    std::string reason = error ? error->message : "unreadable image";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return make_error("the tray picture could not be decoded: " + reason);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) return make_error("the tray picture could not be decoded: no image");
  return pixbuf;
}

// An XEmbed system tray owns the selection _NET_SYSTEM_TRAY_S<screen>; the
// status icon docks into whoever owns it, now or later.
bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  const Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
  return XGetSelectionOwner(xdisplay, atom) != 0;
}

class GtkTrayIcon final : public TrayIcon, public std::enable_shared_from_this<GtkTrayIcon> {
 public:
  GtkTrayIcon(TrayIconDescription icon_description, GdkPixbuf* picture) : description_(std::move(icon_description)) {
    icon_ = gtk_status_icon_new_from_pixbuf(picture);
    g_object_unref(picture);
    gtk_status_icon_set_visible(icon_, TRUE);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuEntry& entry : description_.menu) {
      if (entry.is_separator()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), "velquin-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&GtkTrayIcon::item_activated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      items_[entry.id] = item;
    }
    gtk_widget_show_all(menu_);
    // Not "activate": GtkStatusIcon sends it on the press, and a click acts
    // when the button comes up.
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GtkTrayIcon::released), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&GtkTrayIcon::popup), this);
  }

  // The icon is dropped on the main thread (the registry keeps it for the run).
  ~GtkTrayIcon() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  const std::string& id() const override { return description_.id; }

  void set_tooltip(std::string text) override {
    on_main(main_thread_, [self = weak_from_this(), text = std::move(text)] {
      if (auto icon = self.lock()) gtk_status_icon_set_tooltip_text(icon->icon_, text.c_str());
    });
  }

  void set_title(std::string text) override {
    on_main(main_thread_, [self = weak_from_this(), text = std::move(text)] {
      if (auto icon = self.lock()) icon->title_ = text;
    });
  }

  void set_item_text(const std::string& item_id, std::string text) override {
    on_main(main_thread_, [self = weak_from_this(), item_id, text = std::move(text)] {
      auto icon = self.lock();
      if (!icon) return;
      auto found = icon->items_.find(item_id);
      if (found != icon->items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
    });
  }

  void set_item_enabled(const std::string& item_id, bool enabled) override {
    on_main(main_thread_, [self = weak_from_this(), item_id, enabled] {
      auto icon = self.lock();
      if (!icon) return;
      auto found = icon->items_.find(item_id);
      if (found != icon->items_.end()) gtk_widget_set_sensitive(found->second, enabled);
    });
  }

  TrayIconState state() const override {
    TrayIconState state;
    if (gchar* tooltip = gtk_status_icon_get_tooltip_text(icon_)) {
      state.tooltip = tooltip;
      g_free(tooltip);
    }
    state.title = title_;
    state.has_picture = gtk_status_icon_get_pixbuf(icon_) != nullptr;
    state.tray_present = system_tray_present();
    for (const TrayMenuEntry& entry : description_.menu) {
      if (entry.is_separator()) {
        state.menu.push_back(TrayMenuEntry::separator());
        continue;
      }
      GtkWidget* item = items_.at(entry.id);
      state.menu.push_back({entry.id, gtk_menu_item_get_label(GTK_MENU_ITEM(item)),
                            static_cast<bool>(gtk_widget_get_sensitive(item))});
    }
    return state;
  }

 private:
  // Every click ends with one release of its own, so a double click acts
  // twice, like two single clicks; its extra double-press event brings none.
  static gboolean released(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto* icon = static_cast<GtkTrayIcon*>(self);
    try {
      if (icon->description_.menu_on_left_click) {
        gtk_menu_popup_at_pointer(GTK_MENU(icon->menu_), nullptr);
      } else if (icon->description_.on_left_click) {
        icon->description_.on_left_click();
      }
    } catch (const std::exception& error) {
      logging::lib()->error("tray: {}", error.what());
    }
    return TRUE;
  }

  static void popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* icon = static_cast<GtkTrayIcon*>(self);
    gtk_menu_popup_at_pointer(GTK_MENU(icon->menu_), nullptr);
  }

  static void item_activated(GtkMenuItem* item, gpointer self) {
    auto* icon = static_cast<GtkTrayIcon*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velquin-id"));
    try {
      if (id && icon->description_.on_menu_item) icon->description_.on_menu_item(id);
    } catch (const std::exception& error) {
      logging::lib()->error("tray: {}", error.what());
    }
  }

  TrayIconDescription description_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::string title_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_gtk_tray_icon(TrayIconDescription icon_description) {
  Result<GdkPixbuf*> picture = decode_png(icon_description.png);
  if (!picture) return make_error(picture.error());
  return std::shared_ptr<TrayIcon>(std::make_shared<GtkTrayIcon>(std::move(icon_description), *picture));
}

}  // namespace velquin::platform

G_GNUC_END_IGNORE_DEPRECATIONS
